// The agent's SSH keys: Ed25519 pairs in the OpenSSH private-key format with
// their comment, their authorized-keys lines, and loading a key file.
#pragma once

#include <string>

#include "pfsense/ssh/ssh_client.h"
#include "platform/error.h"

namespace korvane::pfsense {

struct GeneratedKey {
  std::string privatePem, publicLine;
};
Result<GeneratedKey> GenerateSSHKey(const std::string& comment);
Result<std::string> AuthorizedKeyFromFile(const std::string& path, const std::string& comment);
// An unencrypted private key file.
Result<SSHKey> loadSigner(const std::string& path);

}  // namespace korvane::pfsense
