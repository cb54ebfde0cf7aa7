#include "cli/stop_signals.h"

#include <pthread.h>

#include <ctime>
#include <system_error>

namespace korvane::cli {
namespace {

sigset_t stopSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

void holdStopSignals() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void releaseStopSignals() {
  sigset_t s = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

StopSignalWatcher::StopSignalWatcher(platform::CancelToken token, std::function<void()> onFirstSignal)
    : token_(std::move(token)), onFirst_(std::move(onFirstSignal)), signals_(stopSignals()) {
  pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
}

Result<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::start(
    platform::CancelToken token, std::function<void()> onFirstSignal) {
  std::unique_ptr<StopSignalWatcher> w(new StopSignalWatcher(std::move(token), std::move(onFirstSignal)));
  try {
    w->thread_ = std::thread([p = w.get()] { p->watch(); });
  } catch (const std::system_error& e) {
    return fail(std::string("start the stop handler: ") + e.what());
  }
  return w;
}

StopSignalWatcher::~StopSignalWatcher() {
  if (thread_.joinable()) {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    // A signal that came after the loop ended must not kill the process now.
    timespec now{};
    while (sigtimedwait(&signals_, nullptr, &now) > 0) {
    }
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
