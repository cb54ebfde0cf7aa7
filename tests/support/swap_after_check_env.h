// A FaultEnv that, as soon as one chosen file has been looked at (lstat) or
// opened, moves another file over its name: a local user who wins the race
// between a check and the use of what was checked.
#pragma once

#include <atomic>
#include <string>

#include "support/fault_env.h"

namespace korvane::testing {

class SwapAfterCheckEnv : public FaultEnv {
 public:
  // replacement is moved over target once, right after target's first check.
  SwapAfterCheckEnv(std::string target, std::string replacement);

  Result<platform::FileInfo> lstat(const std::string& path) override;
  Result<platform::OpenFile> openRegularNoFollow(const std::string& path) override;

  bool swapped() const { return swapped_; }

 private:
  void swapAfter(const std::string& path);

  std::string target_, replacement_;
  std::atomic<bool> swapped_{false};
};

}  // namespace korvane::testing
