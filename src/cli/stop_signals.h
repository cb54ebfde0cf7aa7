// Turns the first interrupt or termination signal into a cancelled token.
// While a watcher lives, SIGINT and SIGTERM are blocked in the threads it
// was created before and every thread started after, so only it sees them.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/cancel.h"

namespace korvane::cli {

class StopSignalWatcher {
 public:
  // Create it before any other thread: threads inherit the blocked set.
  StopSignalWatcher(platform::CancelToken token, std::function<void()> onFirstSignal);
  // Stops the watcher, discards signals still pending and unblocks them.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void watch();

  platform::CancelToken token_;
  std::function<void()> onFirst_;
  sigset_t signals_{};
  sigset_t saved_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace korvane::cli
