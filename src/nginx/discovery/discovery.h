// nginx's part of each local discovery pass: it locates the host's nginx
// installations, rescans each usable one and stores one service report per
// installation in the registry. The heartbeat never scans; it reads what
// discovery stored.
#pragma once

#include <vector>

#include "activation/records.h"
#include "nginx/instance/locator.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

inline constexpr const char* kNginxNotFound = "nginx not found";
inline constexpr const char* kScanFailedPrefix = "nginx configuration scan failed: ";
inline constexpr const char* kSkippedFilesPrefix =
    "Skipped configuration files that could not be parsed: ";

// One pass over the located installations, exclusive within the process; the
// reports are stored and returned even when storing them failed. A pass that
// the thread's stop cut short stores nothing.
std::vector<activation::ServiceReport> RunNginxAutoDiscovery();
activation::ServiceReport scanNginxInstall(const NginxInstall& install);
// The registered record of the same installation, when there is one.
NginxSettings withKnownVerifyAddress(const NginxSettings& s);
// Replaces the registry's service reports; an unreadable registry is left alone.
Status saveDiscoveredServices(const std::vector<activation::ServiceReport>& reports);

}  // namespace korvane::nginx
