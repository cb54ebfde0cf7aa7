// A base folder for test files that the nginx binary trust check must accept:
// every ancestor owned by root and writable by nobody else. Beside the test
// program when the checkout allows it (a checkout under /tmp does not), else
// under /run.
#pragma once

#include <string>

namespace korvane::testing {

// Empty when no such folder can be had (not root, or /run unusable).
std::string trustedBaseDir();

// A new folder (0755) below trustedBaseDir(), removed with what it holds.
class TrustedTempDir {
 public:
  TrustedTempDir();
  ~TrustedTempDir();
  TrustedTempDir(const TrustedTempDir&) = delete;
  TrustedTempDir& operator=(const TrustedTempDir&) = delete;

  // Empty when no trusted folder can be had.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvane::testing
