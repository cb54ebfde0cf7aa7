// One heartbeat loop per working directory, the daemon's or the window's:
// two would both take the server's tasks and send contradictory results.
#pragma once

#include "platform/error.h"
#include "platform/file_lock.h"

namespace korvane::agent {

inline constexpr const char* kLoopLockFile = "config/daemon.lock";

// The working directory's loop lock, held while the result lives. Another
// loop holding it fails with platform::LockHeld.
Result<platform::FileLock> lockHeartbeatLoop();

}  // namespace korvane::agent
