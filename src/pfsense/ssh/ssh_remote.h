// A device over SSH: one exchange with the device program, the inventory and
// the deployment built on it, and the host-key scan.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "pfsense/context.h"
#include "pfsense/inventory.h"
#include "pfsense/rest.h"
#include "pfsense/section.h"
#include "platform/hook.h"

namespace korvane::pfsense {

namespace reason {
inline constexpr const char* kHostKeyMismatch = "pfsense_host_key_mismatch";
}

// One exchange: the program with the request in, the result's "data" out.
Result<nlohmann::json> runRemote(const Context& ctx, const nlohmann::ordered_json& request,
                                 const SSHSettings& ssh);
extern platform::Hook<Result<nlohmann::json>(const Context&, const nlohmann::ordered_json&,
                                              const SSHSettings&)>
    runRemoteFunc;

Result<Inventory> DiscoverSSH(const Context& ctx, const SSHSettings& ssh);
Result<Deployed> DeploySSH(const Context& ctx, StateStore& store, const SSHSettings& ssh,
                           const DeployRequest& req);

struct OfferedHostKey {
  std::string fingerprint, type;
};
Result<OfferedHostKey> ScanHostKey(const Context& ctx, const std::string& address);

}  // namespace korvane::pfsense
