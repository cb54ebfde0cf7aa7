/*
 * Lets a daemon wait for the window's heartbeat loop to end and then hands it the loop lock. A
 * notice is printed before the wait and another only if the lock was obtained; a failure is
 * returned to the caller unchanged.
 */
#include "cli/daemon_takeover.h"

#include "util/logger.h"
#include "util/output.h"

namespace korvane::cli {

Result<agent::LoopLock> waitForTheWindow(const platform::CancelToken& token,
                                         const Error& refused) {
  util::printColorLine(util::Color::Yellow,
                       refused.text() + "; the daemon takes the heartbeats over once it closes");
  auto lock = agent::waitForHeartbeatLoop(
      token, agent::LoopHolder::Daemon, refused,
      [](const Error& e) { return e.has<agent::WindowHoldsLoop>() || !platform::isLockHeld(e); },
      [](const Error& e) {
        // A held lock is the expected state while waiting, so only other errors are logged.
        if (!platform::isLockHeld(e))
          util::logLine("[daemon] heartbeat loop not started yet: {}", e.text());
      });
  if (lock)
    util::printColorLine(util::Color::Cyan,
                         "the korvane window of this working directory has closed; the daemon "
                         "runs the heartbeat loop");
  return lock;
}

}  // namespace korvane::cli
