#include "app/window_loop.h"

#include "agent/heartbeat.h"
#include "agent/loop_lock.h"
#include "platform/clock.h"
#include "util/diag_log.h"

namespace korvane::app {

void runWindowLoop(const platform::CancelToken& token, const std::string& version,
                   const HeartbeatLoop& loop, std::optional<platform::FileLock> held) {
  while (!held) {
    if (platform::waitFor(token, agent::kMinHeartbeatInterval)) return;
    auto lock = agent::lockHeartbeatLoop(agent::LoopHolder::Window);
    if (!lock && platform::isLockHeld(lock.error())) continue;
    if (!lock) {
      util::DiagLog("[main] heartbeat loop not started: {}", lock.error().text());
      return;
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
