// One heartbeat loop per working directory, the daemon's or the window's:
// two would both take the server's tasks and send contradictory results.
#pragma once

#include "platform/error.h"
#include "platform/file_lock.h"

namespace korvane::agent {

inline constexpr const char* kLoopLockFile = "config/daemon.lock";

// Who holds the loop lock; the holder writes it into the lock file, so that
// the one refused can say whose loop runs.
enum class LoopHolder { Daemon, Window };

// The working directory's loop lock, held while the result lives. Another
// loop holding it fails with platform::LockHeld, naming the window when the
// lock file says the window holds it.
Result<platform::FileLock> lockHeartbeatLoop(LoopHolder self);

// Whether this process's window leaves the heartbeats to the daemon of its
// working directory: set by start-up, cleared once the window's loop has
// taken over; the window's status line says it.
void setDaemonServes(bool serves);
bool daemonServes();

}  // namespace korvane::agent
