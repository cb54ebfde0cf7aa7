#include <algorithm>
#include <set>

#include "config/store.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "pfsense/state.h"
#include "util/files.h"
#include "util/logger.h"

namespace korvane::pfsense {
namespace {

constexpr auto kScanLimit = std::chrono::seconds(45);

struct ScanResult {
  const PfSenseSection* section;
  Result<Inventory> inventory;
};

void scanPfSense(const std::vector<PfSenseSection>& valid, const std::vector<SectionError>& invalid,
                 bool prune) {
  std::vector<ScanResult> scans;
  for (const auto& s : valid) {
    auto inv = discoverPfSense(Context().withTimeout(kScanLimit), s);
    if (!inv) util::logLine("[pfsense] {}: inventory failed: {}", s.Name, Describe(inv.error()));
    scans.push_back({&s, std::move(inv)});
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
