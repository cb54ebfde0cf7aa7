#include "agent/loop_lock.h"

#include <unistd.h>

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "config/store.h"
#include "platform/env.h"

namespace korvane::agent {
namespace {

constexpr std::string_view kWindowNote = "window";
// A note is one short line; anything longer is not ours.
constexpr size_t kMaxNoteBytes = 64;

std::atomic<bool> daemonServesValue{false};

std::string_view noteOf(LoopHolder holder) {
  return holder == LoopHolder::Window ? kWindowNote : std::string_view("daemon");
}

// The lock file read back as input: no link followed, no blocking open, a
// regular file, a few bytes; anything else names no holder.
bool windowHolds() {
  auto read = platform::env().readRegularNoFollow(kLoopLockFile, kMaxNoteBytes);
  if (!read) return false;
  const std::string& text = read->second;
  return text.starts_with(std::string(kWindowNote) + " ");
}

Error heldBy() {
  if (windowHolds())
    return Error::typed(platform::LockHeld{},
                        fmt::format("the korvane window of this working directory runs its "
                                    "heartbeat loop ({} is locked)",
                                    kLoopLockFile));
  return Error::typed(platform::LockHeld{},
                      fmt::format("another korvane daemon is already running in this working "
                                  "directory ({} is locked)",
                                  kLoopLockFile));
}

}  // namespace

Result<platform::FileLock> lockHeartbeatLoop(LoopHolder self) {
  if (auto made = platform::env().createDirs(config::kConfigDir, 0755); !made)
    return fail(made.error());
  auto lock = platform::FileLock::tryAcquire(kLoopLockFile);
  if (!lock && platform::isLockHeld(lock.error())) return fail(heldBy());
  if (!lock) return failWrap("cannot lock the working directory", lock.error());
  // Only a text for the refused; the lock itself is what counts.
  (void)lock->write(fmt::format("{} {}\n", noteOf(self), ::getpid()));
  return lock;
}

void setDaemonServes(bool serves) { daemonServesValue = serves; }

bool daemonServes() { return daemonServesValue; }

}  // namespace korvane::agent
