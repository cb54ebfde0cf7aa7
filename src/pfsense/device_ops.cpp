/*
 * Supplies the default behaviour behind the device hooks: scan and deployment choose SSH or REST
 * by the section's Transport, and the REST path gets its client through newPfSenseClient, so
 * replacing that hook reaches both.
 */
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
  // Any Transport other than kTransportSSH falls through to REST.
  if (s.Transport == kTransportSSH) return sshOps().discoverSSH(ctx, s.SSH);
  return Discover(ctx, newPfSenseClient(s));
}

Result<Deployed> defaultDeploy(const Context& ctx, const PfSenseSection& s,
                               const DeployRequest& req) {
  if (s.Transport == kTransportSSH) return sshOps().deploySSH(ctx, s.SSH, req, pfsenseDeployStore());
  return DeployVerified(ctx, newPfSenseClient(s), pfsenseDeployStore(), req);
}

}  // namespace

// Built on the first call and shared by the whole process, so an operation replaced here stays
// replaced for later callers.
SSHOperations& sshOps() {
  static SSHOperations ops;
  return ops;
}

platform::Hook<Client(const PfSenseSection&)> newPfSenseClient{defaultClient};
platform::Hook<Result<Inventory>(const Context&, const PfSenseSection&)> discoverPfSense{
    defaultDiscover};
platform::Hook<Result<Deployed>(const Context&, const PfSenseSection&, const DeployRequest&)>
    deployPfSense{defaultDeploy};

}  // namespace korvane::pfsense
