#include "app/window_loop.h"

#include <string>

#include "agent/heartbeat.h"
#include "agent/loop_lock.h"
#include "platform/clock.h"
#include "util/diag_log.h"

namespace korvane::app {

void runWindowLoop(const platform::CancelToken& token, const std::string& version,
                   const HeartbeatLoop& loop, std::optional<platform::FileLock> held) {
  std::string lastFault;
  while (!held) {
    if (platform::waitFor(token, agent::kMinHeartbeatInterval)) return;
    auto lock = agent::lockHeartbeatLoop(agent::LoopHolder::Window);
    if (!lock && platform::isLockHeld(lock.error())) continue;
    if (!lock) {
      // A fault of the moment (no descriptor left, a folder being replaced)
      // must not leave the host without heartbeats once the daemon has gone.
      if (lock.error().text() != lastFault)
        util::DiagLog("[main] heartbeat loop not started yet: {}", lock.error().text());
      lastFault = lock.error().text();
      continue;
    }
    held.emplace(std::move(*lock));
    agent::setDaemonServes(false);
    util::DiagLog("[main] the daemon of this working directory has stopped; the window runs "
                  "the heartbeat loop");
  }
  // The lock goes with the loop, so a daemon may start once it has returned.
  loop(token, version);
}

}  // namespace korvane::app
