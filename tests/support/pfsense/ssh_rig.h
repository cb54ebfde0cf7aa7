// An OpenSSH server on 127.0.0.1 for the SSH transport tests: its own host
// key and configuration, the root account with keys the tests authorise,
// and a forced command that runs the device program with php-cli against
// the device stand-in under a root directory of its own. Everything it
// starts (sshd, the stand-in's haproxy) is stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace korvane::testing {

class SSHRig {
 public:
  SSHRig();
  ~SSHRig();
  SSHRig(const SSHRig&) = delete;
  SSHRig& operator=(const SSHRig&) = delete;

  bool ok() const { return pid_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  // "SHA256:..." as ssh-keygen -lf prints it for the host key.
  const std::string& hostKeyPin() const { return pin_; }
  const std::string& hostKeyFile() const { return hostKey_; }
  void authorize(const std::string& publicLine) const;
  // The forced command's shell body; the default runs the device program.
  void setCommand(const std::string& body) const;
  // The default body: php-cli running the program it reads on standard input.
  static std::string deviceCommand();
  std::string sshdLog() const;

  // The device's root: conf/config.json, inject/, var/, root/brisval.
  std::string root() const { return dir_.path() + "/root"; }
  std::string file(const std::string& rel) const { return root() + "/" + rel; }
  void writeFile(const std::string& rel, const std::string& content) const;
  std::string readFile(const std::string& rel) const;
  // The pid of the haproxy the stand-in started, or 0.
  pid_t haproxyPid() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string user_ = "root";
  std::string hostKey_, pin_;
};

// Runs a shell command; its standard output, "" on failure.
std::string shellOutput(const std::string& command);

}  // namespace korvane::testing
