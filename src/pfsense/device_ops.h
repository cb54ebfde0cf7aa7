// How the agent reaches a device: the REST client of a section, the scan
// and the deployment over either transport. Each is replaceable as a whole;
// the SSH side reaches the device program over pinned SSH.
#pragma once

#include <string>

#include "pfsense/client.h"
#include "pfsense/context.h"
#include "pfsense/errors.h"
#include "pfsense/inventory.h"
#include "pfsense/rest.h"
#include "pfsense/section.h"
#include "pfsense/ssh/ssh_keys.h"
#include "pfsense/ssh/ssh_remote.h"
#include "platform/hook.h"

namespace korvane::pfsense {

// The SSH transport's operations (pinned host keys, the device program),
// each replaceable as a whole.
struct SSHOperations {
  platform::Hook<Result<Inventory>(const Context& ctx, const SSHSettings& ssh)> discoverSSH{
      DiscoverSSH};
  platform::Hook<Result<Deployed>(const Context& ctx, const SSHSettings& ssh,
                                  const DeployRequest& req, StateStore& store)>
      deploySSH{[](const Context& ctx, const SSHSettings& ssh, const DeployRequest& req,
                   StateStore& store) { return DeploySSH(ctx, store, ssh, req); }};
  struct HostKey {
    std::string fingerprint, keyType;
  };
  platform::Hook<Result<HostKey>(const Context& ctx, const std::string& address)> scanHostKey{
      [](const Context& ctx, const std::string& address) -> Result<HostKey> {
        auto k = ScanHostKey(ctx, address);
        if (!k) return fail(k.error());
        return HostKey{k->fingerprint, k->type};
      }};
  struct KeyPair {
    std::string privatePem;  // OpenSSH private-key format
    std::string publicLine;  // "ssh-ed25519 AAAA... comment"
  };
  platform::Hook<Result<KeyPair>(const std::string& comment)> generateSSHKey{
      [](const std::string& comment) -> Result<KeyPair> {
        auto k = GenerateSSHKey(comment);
        if (!k) return fail(k.error());
        return KeyPair{std::move(k->privatePem), std::move(k->publicLine)};
      }};
  // The public line of an existing private key file with the comment appended.
  platform::Hook<Result<std::string>(const std::string& path, const std::string& comment)>
      authorizedKeyFromFile{AuthorizedKeyFromFile};
};
SSHOperations& sshOps();

// REST client of a section for the scans, connection tests and tasks.
extern platform::Hook<Client(const PfSenseSection& section)> newPfSenseClient;
extern platform::Hook<Result<Inventory>(const Context& ctx, const PfSenseSection& section)>
    discoverPfSense;
extern platform::Hook<Result<Deployed>(const Context& ctx, const PfSenseSection& section,
                                       const DeployRequest& req)>
    deployPfSense;

}  // namespace korvane::pfsense
