// The certificate list's pfSense targets: the target lines of a domain and
// one deployment to a target with the caller's reload-state store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/ops/pfsense.h"

namespace korvane::pfsense {

Result<std::vector<agent::PfSenseListTarget>> loadListTargets(const std::string& domain);

std::optional<agent::TargetFailure> deployListTarget(const agent::PfSenseListTarget& target,
                                                     const std::string& cert,
                                                     const std::string& key,
                                                     agent::ReloadStateStore& store);

}  // namespace korvane::pfsense
