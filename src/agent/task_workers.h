// The task workers of the heartbeat loop: one thread per running task
// number, never two for the same number, and a count the loop waits on when
// it stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace korvane::agent {

class TaskWorkers {
 public:
  // Runs body on a thread of its own unless a worker for taskId is running;
  // false when skipped. Whatever body throws is logged and ends only that
  // worker.
  bool start(int64_t taskId, std::function<void()> body);
  bool running(int64_t taskId) const;
  // Returns once every started worker has ended.
  void waitAll() const;

 private:
  // Shared with the detached threads, which may outlive this object's scope
  // by the instant between counting off and returning.
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable done;
    std::set<int64_t> ids;
    int count = 0;
    void finish(int64_t taskId);
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace korvane::agent
