// Turns the first interrupt or termination signal into a cancelled token.
// While a watcher lives, SIGINT and SIGTERM are blocked in the threads it
// was created before and every thread started after, so only it sees them.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/cancel.h"
#include "platform/error.h"

namespace korvane::cli {

// main holds SIGINT and SIGTERM from its first line, before any thread
// starts: a stop that comes before the front end listens for it waits for
// it instead of ending the process.
void holdStopSignals();
// A front end that does not listen lets them act as in any program: one held
// meanwhile ends the process now.
void releaseStopSignals();

class StopSignalWatcher {
 public:
  // Create it before any other thread: threads inherit the blocked set. An
  // error when its thread cannot start; the signals are then as they were.
  static Result<std::unique_ptr<StopSignalWatcher>> start(platform::CancelToken token,
                                                          std::function<void()> onFirstSignal);
  // Stops the watcher, discards signals still pending and unblocks them.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  StopSignalWatcher(platform::CancelToken token, std::function<void()> onFirstSignal);
  void watch();

  platform::CancelToken token_;
  std::function<void()> onFirst_;
  sigset_t signals_{};
  sigset_t saved_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace korvane::cli
