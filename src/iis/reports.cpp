/*
 * Turns the stored IIS inventory into what is reported upstream. RunIISAutoDiscovery is the
 * writer: it scans and saves the outcome in the IIS state. The service report, the domain entries
 * and the look-up by binding id read that state and derive the site entries anew on each call, so
 * they are as fresh as the last good scan. Whether a site counts as prepared is also checked on
 * disk, through the marker in its web.config.
 */
#include "iis/reports.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/challenge_files.h"
#include "agent/locks.h"
#include "agent/ops/nginx.h"
#include "agent/prepare.h"
#include "agent/service_bindings.h"
#include "iis/os_gate.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/strings.h"

namespace korvane::iis {
namespace {

// The marker is the second line that iisChallengeWebConfig writes. The XML declaration takes 38
// bytes and CR LF two, so the 43-byte marker spans offsets 40 to 82, well inside the window.
constexpr size_t kMarkerWindow = 512;
constexpr size_t kMaxWebConfigBytes = 1 << 20;

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += "、";
    out += n;
  }
  return out;
}

// The zero byte keeps pairs apart that plain joining would merge, such as "a" with "bc" and "ab"
// with "c".
std::string siteHostKey(const std::string& site, const std::string& host) {
  return site + std::string(1, '\0') + host;
}

// The registered IIS bindings as site, zero byte, lower-cased domain, and
// the stored prepare errors; an unreadable file counts as empty.
std::pair<std::set<std::string>, std::map<std::string, agent::prepareFailure>> localRecords() {
  std::set<std::string> registered;
  {
    std::lock_guard lock(agent::stateFilesLock());
    if (auto table = agent::readServiceBindings())
      for (const auto& [id, b] : *table)
        if (b.Mode == agent::kServiceModeIIS)
          registered.insert(siteHostKey(b.IISSite, util::lower(b.Domain)));
  }
  // The block failures are kept with nginx's (it takes the lock itself).
  return {std::move(registered), agent::nginxOps().prepareErrorsFunc()};
}

activation::DomainEntry domainEntry(const iisSiteEntry& e, const iisState& state, bool autoMode,
                                    const std::map<std::string, agent::prepareFailure>& failures) {
  activation::DomainEntry d;
  // With local approval, or with a reason against the site, the entry is still reported, but not
  // as deployable.
  const bool deployable = autoMode && e.Reason.empty();
  d.SafeDeploy = d.Authorized = d.HasLocalConfig = deployable;
  d.BindingID = e.BindingID;
  d.BlockID = e.BlockID;
  d.InstanceID = iisInstanceID();
  d.Mode = "iis";
  d.ConfigPath = "IIS/" + e.Site;
  d.Reason = e.Reason;
  d.Name = e.Host;
  d.SafeNginx = false;
  d.ServerNames = e.ServerNames;
  d.Listens = e.Listens;
  d.Managed = iisPreparedActive(state, e);
  d.AcmeHTTP = d.Managed && e.AcmeHTTPEligible;
  d.AcmeHTTPEligible = e.AcmeHTTPEligible;
  d.CertNotAfter = e.CertNotAfter;
  d.CertIssuer = e.CertIssuer;
  // A working preparation hides an older failure; without one, activePrepareError decides by the
  // current time whether the block's failure still shows.
  if (!d.Managed) d.PrepareError = agent::activePrepareError(failures, e.BlockID, platform::now());
  return d;
}

DirExists dirTest() {
  return [](const std::string& p) { return iisDirExists(p); };
}

}  // namespace

void RunIISAutoDiscovery() {
  if (!iisSupportedOSFunc()) return;
  auto inv = iisInventoryFunc();
  // Ended by the thread's stop: the stored inventory stays as it was.
  if (!inv && platform::isStopped(inv.error())) return;
  auto saved = updateIISState([&](iisState& s) -> Status {
    // Renewed by a failed scan too, so it dates the last attempt and not the inventory beside it.
    s.ScannedAt = platform::now();
    if (inv) {
      s.Inventory = *inv;
      s.ScanError.clear();
    } else {
      s.ScanError = util::truncateMessage(kScanErrorPrefix + inv.error().text());
    }
    return {};
  });
  if (!saved) util::logLine("[iis] save inventory failed: {}", saved.error().text());
  if (!inv) util::logLine("[iis] inventory failed: {}", inv.error().text());
}

std::vector<activation::ServiceReport> iisServices() {
  if (!iisSupportedOSFunc()) return {};
  auto state = readIISState();
  if (!state) return {};
  // No IIS and no error means nothing to report. A failed scan is reported even when no inventory
  // says that IIS is installed.
  if (!state->Inventory.Installed && state->ScanError.empty()) return {};
  activation::ServiceReport r;
  r.Kind = "iis";
  r.InstanceID = iisInstanceID();
  r.Version = state->Inventory.Version;
  r.Config = "IIS";
  // A scan error takes precedence over the list of sites without host names, which would rest on
  // an older inventory.
  if (!state->ScanError.empty()) {
    r.Error = state->ScanError;
  } else if (auto list = iisEntries(state->Inventory, dirTest()); !list.sitesWithoutHosts.empty()) {
    r.Error = util::truncateMessage(kNoHostNames + joinNames(list.sitesWithoutHosts));
  }
  return {r};
}

std::vector<activation::DomainEntry> collectIISEntries() {
  if (!iisSupportedOSFunc()) return {};
  auto state = readIISState();
  if (!state || !state->Inventory.Installed) return {};
  auto [registered, failures] = localRecords();
  const bool autoMode = agent::ApprovalMode() == agent::kApprovalAuto;
  std::vector<activation::DomainEntry> out;
  for (const auto& e : iisEntries(state->Inventory, dirTest()).entries) {
    // The registered keys hold the domain in lower case, so this match needs e.Host in lower case
    // as well.
    if (registered.contains(siteHostKey(e.Site, e.Host))) continue;
    out.push_back(domainEntry(e, *state, autoMode, failures));
  }
  return out;
}

std::optional<currentEntry> currentIISEntry(const std::string& bindingId) {
  auto state = readIISState();
  if (!state || !state->Inventory.Installed) return std::nullopt;
  // The loop binds to a member of the returned temporary, which keeps the whole temporary alive
  // until the loop ends. Entry and state are handed out together, so the caller sees both from one
  // read.
  for (auto& e : iisEntries(state->Inventory, dirTest()).entries)
    if (e.BindingID == bindingId) return currentEntry{std::move(e), std::move(*state)};
  return std::nullopt;
}

bool isIISBinding(const std::string& id) {
  // The cheap tests come first; the state is read only for a well-formed id on a supported system.
  return iisSupportedOSFunc() && agent::validBindingId(id) && currentIISEntry(id).has_value();
}

std::string iisChallengeDir(const std::string& physicalPath) {
  return platform::joinPath(platform::joinPath(physicalPath, ".well-known"), "acme-challenge");
}

bool iisPreparedActive(const iisState& state, const iisSiteEntry& entry) {
  auto it = state.Prepared.find(entry.BindingID);
  if (it == state.Prepared.end() || entry.PhysicalPath.empty()) return false;
  // Built from the current physical path: if a site moves from C:\a to D:\b, the recorded folder
  // no longer matches and the site counts as unprepared until it is prepared again.
  const std::string dir = iisChallengeDir(entry.PhysicalPath);
  return it->second.Dir == dir && iisWebConfigOwned(platform::joinPath(dir, "web.config"));
}

bool iisWebConfigOwned(const std::string& path) {
  // Ours is a few hundred bytes; anything far larger is not ours.
  auto read = platform::env().readRegularNoFollow(path, kMaxWebConfigBytes);
  return read && std::string_view(read->second).substr(0, kMarkerWindow).find(kWebConfigMarker) !=
                     std::string_view::npos;
}

}  // namespace korvane::iis
