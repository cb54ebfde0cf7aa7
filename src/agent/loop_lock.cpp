#include "agent/loop_lock.h"

#include <fmt/format.h>

#include "config/store.h"
#include "platform/env.h"

namespace korvane::agent {

Result<platform::FileLock> lockHeartbeatLoop() {
  if (auto made = platform::env().createDirs(config::kConfigDir, 0755); !made)
    return fail(made.error());
  auto lock = platform::FileLock::tryAcquire(kLoopLockFile);
  if (!lock && platform::isLockHeld(lock.error()))
    return fail(Error::typed(platform::LockHeld{},
                             fmt::format("another korvane daemon is already running in this "
                                         "working directory ({} is locked)",
                                         kLoopLockFile)));
  if (!lock) return failWrap("cannot lock the working directory", lock.error());
  return lock;
}

}  // namespace korvane::agent
