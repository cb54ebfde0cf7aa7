#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "config/store.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "pfsense/state.h"
#include "platform/cancel.h"
#include "util/files.h"
#include "util/guarded.h"
#include "util/logger.h"

namespace korvane::pfsense {
namespace {

constexpr auto kScanLimit = std::chrono::seconds(45);
// Devices are asked side by side, this many at once, so a device that does
// not answer costs the pass its own limit rather than adding to the others'.
constexpr size_t kScansAtOnce = 4;

struct ScanResult {
  const PfSenseSection* section;
  Result<Inventory> inventory;
};

// One answer per section, in their order; none for a device whose exchange
// the stop ended or whose scan faulted: it keeps what is stored.
std::vector<std::optional<Result<Inventory>>> inventories(const std::vector<PfSenseSection>& valid,
                                                          const Context& ctx) {
  std::vector<std::optional<Result<Inventory>>> out(valid.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < valid.size(); i = next++) {
      util::runGuarded("[pfsense] " + valid[i].Name + ": inventory", [&] {
        auto inv = discoverPfSense(ctx.withTimeout(kScanLimit), valid[i]);
        if (!inv && inv.error().has<ContextCanceled>()) return;
        out[i] = std::move(inv);
      });
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(kScansAtOnce);
  // A helper that cannot start leaves its share to those that did and to
  // this thread: every device is still asked, and no helper is left joinable
  // behind a fault.
  for (size_t n = std::min(kScansAtOnce, valid.size()); n > 1; --n) {
    const size_t before = helpers.size();
    util::runGuarded("[pfsense] inventory helper",
                     [&] { helpers.push_back(startInventoryHelperFunc(work)); });
    if (helpers.size() == before) break;
  }
  work();
  for (auto& t : helpers) t.join();
  return out;
}

void scanPfSense(const std::vector<PfSenseSection>& valid, const std::vector<SectionError>& invalid,
                 bool prune) {
  auto answers = inventories(valid, Context(platform::threadStop()));
  std::vector<ScanResult> scans;
  for (size_t i = 0; i < valid.size(); ++i) {
    if (!answers[i]) continue;
    const auto& inv = *answers[i];
    if (!inv) util::logLine("[pfsense] {}: inventory failed: {}", valid[i].Name, Describe(inv.error()));
    scans.push_back({&valid[i], std::move(*answers[i])});
  }
  const std::string now = rfc3339Local(platform::now());
  auto st = updatePfSenseState([&](Devices& devices) {
    if (prune) {
      std::set<std::string> names;
      for (const auto& s : valid) names.insert(s.Name);
      for (const auto& e : invalid) names.insert(e.Name);
      std::erase_if(devices, [&](const auto& d) { return !names.contains(d.first); });
    }
    for (const auto& e : invalid) {
      auto& d = devices[e.Name];
      d.ScannedAt = now;
      d.Error = util::truncateMessage("Invalid pfSense configuration: " + e.Err.text());
    }
    for (const auto& scan : scans) {
      auto& d = devices[scan.section->Name];
      d.ScannedAt = now;
      d.InsecureTLS = !scan.section->VerifyTLS;
      if (!scan.inventory) {
        d.Error = "pfSense connection failed: " + Describe(scan.inventory.error());
      } else {
        d.Error.clear();
        d.Inv = *scan.inventory;
      }
    }
  });
  if (!st) util::logLine("[pfsense] save inventory failed: {}", st.error().text());
}

}  // namespace

platform::Hook<std::thread(std::function<void()>)> startInventoryHelperFunc{
    [](std::function<void()> work) { return std::thread(std::move(work)); }};

void RunPfSenseDiscovery() {
  auto sections = LoadSections(config::kConfigFile);
  if (!sections) {
    util::logLine("[pfsense] read config failed: {}", sections.error().text());
    return;
  }
  if (sections->valid.empty() && sections->invalid.empty()) {
    auto state = readPfSenseState();
    if (state && state->empty()) return;
  }
  scanPfSense(sections->valid, sections->invalid, true);
}

void refreshPfSense(const std::string& name) {
  auto section = LoadSection(config::kConfigFile, name);
  if (!section) return;
  scanPfSense({*section}, {}, false);
}

}  // namespace korvane::pfsense
