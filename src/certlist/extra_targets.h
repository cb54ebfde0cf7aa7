// Devices that receive a domain's certificate besides its files (pfSense
// targets, reached through the engine's pfSense operation set), and the
// reload-state store those deployments keep in the local store's
// configuration table.
#pragma once

#include <string>
#include <vector>

#include "agent/deploy_errors.h"
#include "agent/ops/pfsense.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::certlist {

// Deploys to every extra target of the domain; the failed ones come back.
std::vector<agent::TargetFailure> dispatchExtraTargets(const std::string& domain,
                                                       const std::string& cert,
                                                       const std::string& key);
extern platform::Hook<std::vector<agent::TargetFailure>(
    const std::string& domain, const std::string& cert, const std::string& key)>
    dispatchExtraTargetsFunc;

class storeStateAdapter : public agent::ReloadStateStore {
 public:
  // A missing key reads as empty.
  Result<std::string> Get(const std::string& key) override;
  Status Save(const std::string& key, const std::string& value) override;
};

}  // namespace korvane::certlist
