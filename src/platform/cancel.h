// A cancellation token shared by the loop, its workers and the front ends,
// and the stop of the work a thread does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace korvane::platform {

class CancelToken {
 public:
  CancelToken() : s_(std::make_shared<State>()) {}

  void cancel() const {
    {
      std::lock_guard lk(s_->mu);
      s_->cancelled = true;
    }
    s_->cv.notify_all();
  }
  bool cancelled() const {
    std::lock_guard lk(s_->mu);
    return s_->cancelled;
  }
  // Waits up to d; true when cancelled meanwhile.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, d, [&] { return s_->cancelled; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> s_;
};

// The stop of the work the calling thread does. A loop sets it for its
// thread; the waits deep inside that thread's work that have a limit of
// their own (a program's run, a file lock waited for) also end when it
// fires. A thread that set none has a token nobody cancels.
const CancelToken& threadStop();

class [[nodiscard]] ScopedThreadStop {
 public:
  explicit ScopedThreadStop(CancelToken token);
  ~ScopedThreadStop();
  ScopedThreadStop(const ScopedThreadStop&) = delete;
  ScopedThreadStop& operator=(const ScopedThreadStop&) = delete;

 private:
  CancelToken token_;
  const CancelToken* saved_;
};

// The detail of a wait that the thread's stop ended.
struct Stopped : ErrorDetail {};
bool isStopped(const Error& e);

}  // namespace korvane::platform
