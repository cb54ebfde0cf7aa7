/*
 * Runs one discovery pass: locate the installations, scan each, and store the resulting reports.
 * scanNginxInstall first swaps the located settings for the registered ones, then rescans and
 * folds failures and skipped files into the report's Error text. The pass holds one process-wide
 * lock from locating to saving, so two passes cannot overwrite each other's results out of order.
 */
#include "nginx/discovery/discovery.h"

#include <mutex>

#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/reports.h"
#include "nginx/discovery/scan_support.h"
#include "platform/cancel.h"
#include "util/logger.h"
#include "util/report_text.h"
#include "util/strings.h"

namespace korvane::nginx {

using activation::ServiceReport;

namespace {

std::mutex& discoveryLock() {
  static std::mutex m;
  return m;
}

}  // namespace

NginxSettings withKnownVerifyAddress(const NginxSettings& s) {
  auto r = loadNginxRegistrySnapshot();
  // An unreadable registry is no obstacle here; the settings are used as located.
  if (!r) return s;
  return canonicalNginxSettings(**r, s);
}

ServiceReport scanNginxInstall(const NginxInstall& install) {
  ServiceReport report{.Kind = "nginx",
                       .Version = install.Version,
                       .Binary = install.Binary,
                       .Config = install.Config,
                       .Prefix = install.Prefix,
                       .Error = util::reportText(install.Err)};
  // An installation located with an error is reported without an InstanceID and is not scanned.
  if (!install.Err.empty()) return report;
  // This must come before the id is computed: the id is a digest of the stored spelling, so the
  // located spelling could give a different one.
  const NginxSettings settings = withKnownVerifyAddress(install.settingsFor());
  report.InstanceID = nginxInstanceID(settings);
  if (auto scan = rescanNginxInstance(settings); !scan) {
    report.Error = util::reportText(kScanFailedPrefix + scan.error().text());
  } else if (!scan->warnings.empty()) {
    report.Error = util::reportText(kSkippedFilesPrefix + util::joined(scan->warnings, "; "));
  }
  return report;
}

Status saveDiscoveredServices(const std::vector<ServiceReport>& reports) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    // The whole list is replaced, so installations no longer found drop out, while bindings and
    // scans stay.
    r.Services = reports;
    return {};
  });
}

std::vector<ServiceReport> RunNginxAutoDiscovery() {
  std::lock_guard lock(discoveryLock());
  std::vector<ServiceReport> reports;
  for (const auto& install : locateNginxFunc()) reports.push_back(scanNginxInstall(install));
  // One report with an error stands for an empty result, so the stored list still says that a pass
  // took place.
  if (reports.empty()) reports.push_back({.Kind = "nginx", .Error = kNginxNotFound});
  // A pass the thread's stop cut short keeps the stored reports.
  if (platform::threadStop().cancelled()) return reports;
  if (auto st = saveDiscoveredServices(reports); !st)
    util::logLine("[discovery] save failed: {}", st.error().text());
  return reports;
}

}  // namespace korvane::nginx
