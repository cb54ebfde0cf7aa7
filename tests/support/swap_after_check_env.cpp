#include "support/swap_after_check_env.h"

#include <cstdio>
#include <utility>

namespace korvane::testing {

SwapAfterCheckEnv::SwapAfterCheckEnv(std::string target, std::string replacement)
    : target_(std::move(target)), replacement_(std::move(replacement)) {}

void SwapAfterCheckEnv::swapAfter(const std::string& path) {
  if (path != target_ || swapped_.exchange(true)) return;
  // Straight to the file system: the swap is the other user's, not the agent's.
  if (std::rename(replacement_.c_str(), target_.c_str()) != 0) std::perror("swap");
}

Result<platform::FileInfo> SwapAfterCheckEnv::lstat(const std::string& path) {
  auto r = FaultEnv::lstat(path);
  swapAfter(path);
  return r;
}

Result<platform::OpenFile> SwapAfterCheckEnv::openRegularNoFollow(const std::string& path) {
  auto r = FaultEnv::openRegularNoFollow(path);
  swapAfter(path);
  return r;
}

}  // namespace korvane::testing
