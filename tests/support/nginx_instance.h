// A private nginx for tests: Debian's /usr/sbin/nginx run with a
// configuration, pid file, logs and temporary paths of its own under a
// temporary prefix, listening only on 127.0.0.1 at free high ports. The test
// passes server blocks; the fixture writes the frame around them. Stopped
// by its own master's pid, so the machine's nginx is never touched.
//
// In server text "@PORT0@", "@PORT1@"... stand for the chosen ports and
// "@PREFIX@" for the prefix directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "support/cert_factory.h"
#include "support/temp_dir.h"

namespace korvane::testing {

struct NginxInstanceOptions {
  size_t ports = 2;       // free 127.0.0.1 ports to choose
  bool daemon = true;     // "daemon on": the master detaches; off: it is our child
  std::string user;       // "user" directive; empty: the test's own account
  std::string mainExtra;  // main-context directives
  std::string httpExtra;  // http-context directives before the servers
};

class NginxInstance {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  // Whether Debian's nginx is installed; tests skip otherwise.
  static bool available();

  // Chooses ports and lays out the prefix; starts nothing.
  explicit NginxInstance(NginxInstanceOptions opts = {});
  ~NginxInstance();  // stops the instance
  NginxInstance(const NginxInstance&) = delete;
  NginxInstance& operator=(const NginxInstance&) = delete;

  // Writes the configuration with these server blocks, starts nginx and
  // waits until it listens on every port the blocks name. Fails with
  // nginx's output.
  Status start(std::string_view servers);
  // Rewrites the configuration; the running instance is not told.
  Status writeConfig(std::string_view servers);
  // Tests the configuration, signals the master and waits until its workers
  // were replaced, so the new configuration is in effect.
  Status reload();
  // Ends the master and its workers and waits for them; safe to repeat.
  void stop();

  const std::string& binary() const { return binary_; }
  const std::string& prefix() const { return prefix_; }  // no trailing "/"
  const std::string& config() const { return config_; }
  std::string pidFile() const;
  std::string errorLog() const;
  int port(size_t i = 0) const { return ports_.at(i); }
  const std::vector<int>& ports() const { return ports_; }
  std::string verifyAddress(size_t i = 0) const;  // "127.0.0.1:<port>"

  // prefix/rel; creates nothing.
  std::string path(std::string_view rel) const;
  // Writes prefix/rel, creating its directories, and returns its path.
  std::string writeFile(std::string_view rel, std::string_view content, unsigned mode = 0644) const;
  struct CertFiles {
    std::string cert, key;
  };
  // certs/<name>.crt (the chain, when an issuer is given) and certs/<name>.key.
  CertFiles writeCert(std::string_view name, const TestCert& cert,
                      const TestCert* issuer = nullptr) const;

  // The master's pid from the pid file; 0 when not running.
  int masterPid() const;
  std::vector<int> workerPids() const;
  // Text that nginx wrote to its error log so far.
  std::string errorLogText() const;

 private:
  std::string render(std::string_view servers) const;
  Status launch();
  Status waitUntilListening(int pid) const;
  void choosePorts();

  NginxInstanceOptions opts_;
  TempDir dir_;
  std::string binary_ = kBinary;
  std::string prefix_, config_;
  std::vector<int> ports_;
  int child_ = -1;  // the master when it runs as our child
  std::string servers_;
};

}  // namespace korvane::testing
