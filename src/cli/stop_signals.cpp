#include "cli/stop_signals.h"

#include <pthread.h>

#include <ctime>

namespace korvane::cli {

StopSignalWatcher::StopSignalWatcher(platform::CancelToken token, std::function<void()> onFirstSignal)
    : token_(std::move(token)), onFirst_(std::move(onFirstSignal)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
  thread_ = std::thread([this] { watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  done_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  // A signal that came after the loop ended must not kill the process now.
  timespec now{};
  while (sigtimedwait(&signals_, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

// Later signals are taken and dropped: stopping waits for running tasks and
// a second Ctrl+C does not cut them off.
void StopSignalWatcher::watch() {
  bool fired = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    if (done_) return;
    if (fired) continue;
    fired = true;
    onFirst_();
    token_.cancel();
  }
}

}  // namespace korvane::cli
