// One heartbeat loop per working directory, the daemon's or the window's:
// two would both take the server's tasks and send contradictory results.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/file_lock.h"

namespace korvane::agent {

inline constexpr const char* kLoopLockFile = "config/daemon.lock";

// Who holds the loop lock; the holder writes it into the lock file, so that
// the one refused can say whose loop runs.
enum class LoopHolder { Daemon, Window };

// The refusal of a loop lock that the window holds.
struct WindowHoldsLoop : platform::LockHeld {};

// The loop lock held. Letting it go empties the holder's note first, so that
// one refused by the next holder never reads this one's.
class LoopLock {
 public:
  explicit LoopLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  LoopLock(LoopLock&& other) noexcept;
  LoopLock& operator=(LoopLock&& other) noexcept;
  ~LoopLock();

 private:
  void release();
  std::optional<platform::FileLock> lock_;
};

// The working directory's loop lock, held while the result lives. Another
// loop holding it fails with platform::LockHeld, with WindowHoldsLoop when
// the lock file says the window holds it.
Result<LoopLock> lockHeartbeatLoop(LoopHolder self);

// The loop lock once the loop that holds it has gone, after the caller's
// try was `refused`: tried again every shortest heartbeat interval while
// `waitsOut` takes the refusal (another loop, or a fault of the moment such
// as a FIFO where the lock file goes); `heard` hears each refusal that
// differs from the one before. Fails with the refusal `waitsOut` declines,
// or with platform::Stopped once the token fires.
Result<LoopLock> waitForHeartbeatLoop(const platform::CancelToken& token, LoopHolder self,
                                      const Error& refused,
                                      const std::function<bool(const Error&)>& waitsOut,
                                      const std::function<void(const Error&)>& heard);

// Whether this process's window leaves the heartbeats to the daemon of its
// working directory: set by start-up, cleared once the window's loop has
// taken over; the window's status line says it.
void setDaemonServes(bool serves);
bool daemonServes();

// Why this process's window cannot take the loop lock when no other loop
// holds it (empty once it can); the window's status line says it.
void setLoopLockFault(std::string why);
std::string loopLockFault();

}  // namespace korvane::agent
