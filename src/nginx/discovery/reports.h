// What the heartbeat reports of nginx, read from the registry that discovery
// keeps: the service list and the domain entries, which also decide which
// scanned sites the server may deploy to in approval mode "auto".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "activation/records.h"
#include "nginx/discovery/registry.h"
#include "platform/clock.h"

namespace korvane::nginx {

inline constexpr std::chrono::seconds kPrepareErrorShown{120};

// The stored nginx reports; none when the registry cannot be read.
std::vector<activation::ServiceReport> storedNginxServices();
// storedNginxServices, then the IIS and pfSense sets' reports.
std::vector<activation::ServiceReport> discoveredServices();

// The registry's entries under the current approval mode; none when the
// registry cannot be read.
std::vector<activation::DomainEntry> collectNginxBindings();
std::vector<activation::DomainEntry> nginxDomainEntries(const nginxRegistry& r,
                                                        std::string_view approvalMode);
activation::DomainEntry withBlockFacts(const std::map<std::string, prepareFailure>& failures,
                                       activation::DomainEntry e, const nginxScanRecord& rec);

// The block's preparation failure while it is at most 120 s old; else "".
std::string activePrepareError(const std::map<std::string, prepareFailure>& failures,
                               const std::string& blockId, platform::TimePoint now);

// A text fit for a report: bytes that are not UTF-8 replaced, then cut to
// at most 900 bytes at a character boundary.
std::string reportText(std::string_view text);

}  // namespace korvane::nginx
