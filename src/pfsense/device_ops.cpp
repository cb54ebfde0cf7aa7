#include "pfsense/device_ops.h"

#include "pfsense/state.h"

namespace korvane::pfsense {
namespace {


Client defaultClient(const PfSenseSection& s) {
  ClientConfig c;
  c.BaseURL = s.APIURL;
  c.APIKey = s.APIKey;
  c.VerifyTLS = s.VerifyTLS;
  c.Timeout = std::chrono::seconds(15);
  c.Retries = 2;
  c.Backoff = std::chrono::seconds(1);
  return NewClient(std::move(c));
}

Result<Inventory> defaultDiscover(const Context& ctx, const PfSenseSection& s) {
  if (s.Transport == kTransportSSH) return sshOps().discoverSSH(ctx, s.SSH);
  return Discover(ctx, newPfSenseClient(s));
}

Result<Deployed> defaultDeploy(const Context& ctx, const std::string& device,
                               const std::string& refid, bool reload, const std::string& expect,
                               const PfSenseSection& s, const std::string& crt,
                               const std::string& key) {
  if (s.Transport == kTransportSSH)
    return sshOps().deploySSH(ctx, s.SSH, device, refid, reload, expect, crt, key,
                              pfsenseDeployStore());
  return DeployVerified(ctx, newPfSenseClient(s), pfsenseDeployStore(), crt, key, device, refid,
                        reload);
}

}  // namespace

SSHOperations& sshOps() {
  static SSHOperations ops;
  return ops;
}

platform::Hook<Client(const PfSenseSection&)> newPfSenseClient{defaultClient};
platform::Hook<Result<Inventory>(const Context&, const PfSenseSection&)> discoverPfSense{
    defaultDiscover};
platform::Hook<Result<Deployed>(const Context&, const std::string&, const std::string&, bool,
                                const std::string&, const PfSenseSection&, const std::string&,
                                const std::string&)>
    deployPfSense{defaultDeploy};

}  // namespace korvane::pfsense
