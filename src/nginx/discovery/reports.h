// What the heartbeat reports of nginx, read from the registry that discovery
// keeps: the service list and the domain entries, which also decide which
// scanned sites the server may deploy to in approval mode "auto".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "activation/records.h"
#include "nginx/discovery/registry.h"
#include "platform/clock.h"

namespace korvane::nginx {

// The stored nginx reports; none when the registry cannot be read.
std::vector<activation::ServiceReport> storedNginxServices();

// The registry's entries under the current approval mode; none when the
// registry cannot be read.
std::vector<activation::DomainEntry> collectNginxBindings();
std::vector<activation::DomainEntry> nginxDomainEntries(const nginxRegistry& r,
                                                        std::string_view approvalMode);
activation::DomainEntry withBlockFacts(const std::map<std::string, prepareFailure>& failures,
                                       activation::DomainEntry e, const nginxScanRecord& rec);

}  // namespace korvane::nginx
