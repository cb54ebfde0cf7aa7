// How the agent reaches a device: the REST client of a section, the scan
// and the deployment over either transport. Each is replaceable as a whole;
// the SSH side answers "not available" until this build carries it.
#pragma once

#include <string>

#include "pfsense/client.h"
#include "pfsense/context.h"
#include "pfsense/errors.h"
#include "pfsense/inventory.h"
#include "pfsense/rest.h"
#include "pfsense/section.h"
#include "platform/hook.h"

namespace korvane::pfsense {

// The SSH transport's own operations (pinned host keys, the device program);
// until this build carries the transport each answers sshUnavailableError.
struct SSHOperations {
  platform::Hook<Result<Inventory>(const Context& ctx, const SSHSettings& ssh)> discoverSSH{
      [](const Context&, const SSHSettings&) -> Result<Inventory> {
        return fail(sshUnavailableError());
      }};
  platform::Hook<Result<Deployed>(const Context& ctx, const SSHSettings& ssh,
                                  const std::string& device, const std::string& refid,
                                  bool reload, const std::string& expect, const std::string& crt,
                                  const std::string& key, StateStore& store)>
      deploySSH{[](const Context&, const SSHSettings&, const std::string&, const std::string&,
                   bool, const std::string&, const std::string&, const std::string&,
                   StateStore&) -> Result<Deployed> { return fail(sshUnavailableError()); }};
  struct HostKey {
    std::string fingerprint, keyType;
  };
  platform::Hook<Result<HostKey>(const Context& ctx, const std::string& address)> scanHostKey{
      [](const Context&, const std::string&) -> Result<HostKey> {
        return fail(sshUnavailableError());
      }};
  struct KeyPair {
    std::string privatePem;  // OpenSSH private-key format
    std::string publicLine;  // "ssh-ed25519 AAAA... comment"
  };
  platform::Hook<Result<KeyPair>(const std::string& comment)> generateSSHKey{
      [](const std::string&) -> Result<KeyPair> { return fail(sshUnavailableError()); }};
  // The public line of an existing private key file with the comment appended.
  platform::Hook<Result<std::string>(const std::string& path, const std::string& comment)>
      authorizedKeyFromFile{[](const std::string&, const std::string&) -> Result<std::string> {
        return fail(sshUnavailableError());
      }};
};
SSHOperations& sshOps();

// REST client of a section for the scans, connection tests and tasks.
extern platform::Hook<Client(const PfSenseSection& section)> newPfSenseClient;
extern platform::Hook<Result<Inventory>(const Context& ctx, const PfSenseSection& section)>
    discoverPfSense;
extern platform::Hook<Result<Deployed>(const Context& ctx, const std::string& device,
                                       const std::string& refid, bool reload,
                                       const std::string& expect, const PfSenseSection& section,
                                       const std::string& crt, const std::string& key)>
    deployPfSense;

}  // namespace korvane::pfsense
