// One SSH connection to a device over libssh: dialled within the caller's
// context, the host key checked before any authentication, one exec session
// with its output and error streams capped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pfsense/context.h"
#include "platform/error.h"

struct ssh_key_struct;

namespace korvane::pfsense {

struct SSHKeyDeleter {
  void operator()(ssh_key_struct* k) const;
};
using SSHKey = std::unique_ptr<ssh_key_struct, SSHKeyDeleter>;

// Called with the offered key's "SHA256:..." fingerprint and type; an error
// ends the handshake before any authentication.
using HostKeyCheck = std::function<Status(const std::string& fingerprint, const std::string& type)>;
HostKeyCheck pinnedHostKey(std::string pin);

struct DialOptions {
  std::string address;  // host:port, IPv6 in brackets
  std::string user;
  const SSHKey* signer = nullptr;  // public-key authentication
  bool passwordAuth = false;
  std::string password;
  bool authenticate = true;  // false: stop after the host-key check
};

struct ExecResult {
  std::string out, err;  // capped
};

class SSHConnection {
 public:
  virtual ~SSHConnection() = default;
  // Runs command with input on its standard input and reads its output
  // until a complete result line came (a child of the command may keep the
  // channel open), the output ends, or more came than standard output keeps.
  virtual Result<ExecResult> exec(const std::string& command, std::string_view input) = 0;
};

Result<std::unique_ptr<SSHConnection>> dialSSH(const Context& ctx, const DialOptions& opts,
                                               HostKeyCheck check);

}  // namespace korvane::pfsense
