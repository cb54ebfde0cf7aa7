#include "app/window_loop.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/loop_lock.h"
#include "agent/pairings.h"
#include "util/diag_log.h"

namespace korvane::app {
namespace {

// What the window says while it runs no loop: that the daemon's runs, or
// what keeps the lock from it (no descriptor left, a FIFO or a folder where
// the lock file goes), which must not leave the host without heartbeats
// once it has gone.
void sayWhyNoLoop(const Error& refused) {
  bool daemon = platform::isLockHeld(refused);
  agent::setDaemonServes(daemon);
  agent::setLoopLockFault(daemon ? "" : refused.text());
  if (daemon)
    util::DiagLog("[main] the daemon of this working directory serves the server; the window "
                  "runs no heartbeat loop ({} is locked)",
                  agent::kLoopLockFile);
  else
    util::DiagLog("[main] heartbeat loop not started yet: {}", refused.text());
}

Result<agent::LoopLock> tryLock() {
  auto lock = agent::lockHeartbeatLoop(agent::LoopHolder::Window);
  if (!lock) sayWhyNoLoop(lock.error());
  return lock;
}

// The lock at once, else once what held it back has gone; none once the
// token fires.
std::optional<agent::LoopLock> lockForWindow(const platform::CancelToken& token,
                                             Result<agent::LoopLock> tried) {
  if (tried) return std::move(*tried);
  auto lock = agent::waitForHeartbeatLoop(
      token, agent::LoopHolder::Window, tried.error(), [](const Error&) { return true; },
      sayWhyNoLoop);
  if (!lock) return std::nullopt;
  bool daemonWent = agent::daemonServes();
  agent::setDaemonServes(false);
  agent::setLoopLockFault("");
  if (daemonWent)
    util::DiagLog("[main] the daemon of this working directory has stopped; the window runs "
                  "the heartbeat loop");
  else
    util::DiagLog("[main] {} can be locked now; the window runs the heartbeat loop",
                  agent::kLoopLockFile);
  return std::move(*lock);
}

void runWindowLoop(const platform::CancelToken& token, const std::string& version,
                   const HeartbeatLoop& loop, Result<agent::LoopLock> first) {
  auto held = lockForWindow(token, std::move(first));
  while (held) {
    uint64_t pairings = agent::pairingsMade();
    loop(token, version);
    // The lock goes with the loop, so a daemon may start once it has
    // returned: at the stop, or at once on a host not paired.
    held.reset();
    if (token.cancelled() || !agent::waitForPairing(token, pairings)) return;
    util::DiagLog("[main] the host is paired now; the window runs the heartbeat loop");
    held = lockForWindow(token, tryLock());
  }
}

}  // namespace

std::thread startWindowLoop(const platform::CancelToken& token, const std::string& version,
                            HeartbeatLoop loop) {
  auto first = tryLock();
  // A fault escaping the loop ends the process with the fault report.
  return std::thread([token, version, loop = std::move(loop), first = std::move(first)]() mutable {
    runWindowLoop(token, version, loop, std::move(first));
  });
}

}  // namespace korvane::app
