// The task workers of the heartbeat loop: a bounded pool, never two workers
// for the same task number, tasks beyond the pool waiting their turn in a
// bounded queue, and a stop that drops what has not started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/cancel.h"

namespace korvane::agent {

// Deployments serialise on the deploy lock, so a few threads keep it busy;
// every extra one only holds descriptors and memory.
inline constexpr size_t kMaxTaskWorkers = 4;
inline constexpr size_t kMaxWaitingTasks = 1000;

class TaskWorkers {
 public:
  enum class Start {
    Accepted,  // runs now or waits its turn
    Known,     // that task number runs or waits already
    Full,      // no room; the server hands it out again with a later heartbeat
    Stopped,
  };

  explicit TaskWorkers(size_t maxWorkers = kMaxTaskWorkers,
                       size_t maxWaiting = kMaxWaitingTasks);

  // Queues body for a worker thread. Whatever it throws is logged and ends
  // only that task.
  Start submit(int64_t taskId, std::function<void()> body);
  // submit() == Accepted.
  bool start(int64_t taskId, std::function<void()> body);
  // Whether taskId runs or waits.
  bool running(int64_t taskId) const;
  // Waiting tasks are dropped without running; running ones see
  // taskStopRequested() and later submissions are refused.
  void stop();
  // Returns once every accepted task has ended or been dropped.
  void waitAll() const;

 private:
  struct Job {
    int64_t taskId;
    std::function<void()> body;
  };
  // Shared with the detached threads, which may outlive this object's scope
  // by the instant between counting off and returning.
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable done;
    std::set<int64_t> ids;  // running or waiting
    std::deque<Job> waiting;
    size_t threads = 0;
    size_t maxThreads = 0, maxWaiting = 0;
    platform::CancelToken stop;
    void finish(int64_t taskId);
    void work(Job first);
  };
  // Starts a thread with job as its first.
  bool spawnLocked(const Job& job);
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// True on a task worker whose pool was told to stop: work that has not
// started changing anything ends then, leaving its task to a later
// heartbeat. Always false on other threads.
bool taskStopRequested();
// The stop of the pool this worker belongs to, for work that can end early
// (a network exchange); a token nobody cancels on other threads.
platform::CancelToken taskStopToken();
// The log line of a task that taskStopRequested() ended before it started.
void logLeftForLater(int64_t taskId);

}  // namespace korvane::agent
