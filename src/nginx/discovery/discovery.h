// Local discovery: every pass locates the host's nginx installations,
// rescans each usable one and stores one service report per installation in
// the registry, then lets the IIS and pfSense integrations refresh their
// inventories. The heartbeat never scans; it reads what discovery stored.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "activation/records.h"
#include "nginx/instance/locator.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"
#include "platform/cancel.h"

namespace korvane::nginx {

inline constexpr std::chrono::seconds kDiscoveryPeriod{300};
inline constexpr const char* kNginxNotFound = "nginx not found";
inline constexpr const char* kScanFailedPrefix = "nginx configuration scan failed: ";
inline constexpr const char* kSkippedFilesPrefix =
    "Skipped configuration files that could not be parsed: ";

// One pass over the located installations, exclusive within the process; the
// reports are stored and returned even when storing them failed.
std::vector<activation::ServiceReport> RunNginxAutoDiscovery();
activation::ServiceReport scanNginxInstall(const NginxInstall& install);
// The registered record of the same installation, when there is one.
NginxSettings withKnownVerifyAddress(const NginxSettings& s);
// Replaces the registry's service reports; an unreadable registry is left alone.
Status saveDiscoveredServices(const std::vector<activation::ServiceReport>& reports);

// nginx, then the IIS and pfSense sets' passes; a fault in one pass does not
// stop the next.
void runLocalDiscovery();


// The repeating worker; joined when destroyed unless detached.
class DiscoveryWorker {
 public:
  explicit DiscoveryWorker(std::thread t) : thread_(std::move(t)) {}
  DiscoveryWorker(DiscoveryWorker&&) = default;
  DiscoveryWorker& operator=(DiscoveryWorker&&) = delete;
  ~DiscoveryWorker() {
    if (thread_.joinable()) thread_.join();
  }
  void detach() { thread_.detach(); }

 private:
  std::thread thread_;
};

// One pass at once in the caller, then a worker that repeats it every 300 s
// until the token fires. Ticks that fall due during a long pass collapse
// into one, run as soon as that pass ends.
DiscoveryWorker startNginxDiscoveryLoop(platform::CancelToken token);

}  // namespace korvane::nginx
