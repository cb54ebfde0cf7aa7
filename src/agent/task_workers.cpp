/*
 * Runs submitted tasks on detached threads that share one State, so the pool's data lives as long
 * as the last thread using it. submit() starts a thread with the task or queues it; a thread done
 * with one task takes the next from the queue and counts itself off when there is none. ids covers
 * running and waiting tasks alike, which serves the duplicate check, the capacity limit and
 * waitAll(). No task body runs with the mutex held.
 */
#include "agent/task_workers.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "util/guarded.h"
#include "util/logger.h"

namespace korvane::agent {
namespace {

thread_local const platform::CancelToken* currentStop = nullptr;

}  // namespace

bool taskStopRequested() { return currentStop && currentStop->cancelled(); }

platform::CancelToken taskStopToken() {
  return currentStop ? *currentStop : platform::CancelToken();
}

void logLeftForLater(int64_t taskId) {
  util::logLine("[deploy] task={} not started: stopping; left for a later heartbeat", taskId);
}

TaskWorkers::TaskWorkers(size_t maxWorkers, size_t maxWaiting) {
  s_->maxThreads = std::max<size_t>(maxWorkers, 1);
  s_->maxWaiting = maxWaiting;
}

void TaskWorkers::State::finish(int64_t taskId) {
  std::lock_guard lock(mu);
  ids.erase(taskId);
  done.notify_all();
}

// Runs its first job, then takes waiting ones until none is left.
void TaskWorkers::State::work(Job job) {
  currentStop = &stop;
  for (;;) {
    util::runGuarded(fmt::format("[deploy] task={} worker", job.taskId), job.body);
    finish(job.taskId);
    std::lock_guard lock(mu);
    if (waiting.empty()) {
      --threads;
      done.notify_all();
      return;
    }
    job = std::move(waiting.front());
    waiting.pop_front();
  }
}

bool TaskWorkers::spawnLocked(const Job& job) {
  try {
    // The thread gets a copy of job, so if it cannot be created the caller still has the body to
    // queue.
    std::thread([s = s_, job]() mutable { s->work(std::move(job)); }).detach();
  } catch (const std::exception& e) {
    util::logLine("[deploy] task worker not started: {}", e.what());
    return false;
  }
  // The caller holds mu, so the new thread cannot count itself off before this, nor erase its id
  // before submit() has inserted it.
  ++s_->threads;
  return true;
}

TaskWorkers::Start TaskWorkers::submit(int64_t taskId, std::function<void()> body) {
  std::lock_guard lock(s_->mu);
  if (s_->stop.cancelled()) return Start::Stopped;
  if (s_->ids.contains(taskId)) return Start::Known;
  // With the default limits of 4 and 1000, 1004 ids fit and the next new one gets Full.
  if (s_->ids.size() >= s_->maxThreads + s_->maxWaiting) return Start::Full;
  Job job{taskId, std::move(body)};
  // A free worker takes the task at once; otherwise it waits its turn.
  if (s_->threads < s_->maxThreads && spawnLocked(job)) {
    s_->ids.insert(taskId);
    return Start::Accepted;
  }
  if (s_->threads == 0) return Start::Full;  // nothing would ever take it
  s_->waiting.push_back(std::move(job));
  s_->ids.insert(taskId);
  return Start::Accepted;
}

bool TaskWorkers::start(int64_t taskId, std::function<void()> body) {
  return submit(taskId, std::move(body)) == Start::Accepted;
}

bool TaskWorkers::running(int64_t taskId) const {
  std::lock_guard lock(s_->mu);
  return s_->ids.contains(taskId);
}

void TaskWorkers::stop() {
  std::lock_guard lock(s_->mu);
  s_->stop.cancel();
  // Running tasks keep their ids until finish(), so waitAll() still waits for them.
  for (const auto& job : s_->waiting) s_->ids.erase(job.taskId);
  s_->waiting.clear();
  s_->done.notify_all();
}

void TaskWorkers::waitAll() const {
  std::unique_lock lock(s_->mu);
  s_->done.wait(lock, [&] { return s_->ids.empty() && s_->threads == 0; });
}

}  // namespace korvane::agent
