// A cancellation token shared by the loop, its workers and the front ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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

}  // namespace korvane::platform
