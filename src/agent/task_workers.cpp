#include "agent/task_workers.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agent/guarded.h"
#include "util/logger.h"

namespace korvane::agent {

void TaskWorkers::State::finish(int64_t taskId) {
  std::lock_guard lock(mu);
  ids.erase(taskId);
  --count;
  done.notify_all();
}

bool TaskWorkers::start(int64_t taskId, std::function<void()> body) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->ids.insert(taskId).second) return false;
    ++s_->count;
  }
  try {
    std::thread([s = s_, taskId, body = std::move(body)] {
      runGuarded(fmt::format("[deploy] task={} worker", taskId), body);
      s->finish(taskId);
    }).detach();
  } catch (const std::exception& e) {
    util::logLine("[deploy] task={} worker not started: {}", taskId, e.what());
    s_->finish(taskId);
    return false;
  }
  return true;
}

bool TaskWorkers::running(int64_t taskId) const {
  std::lock_guard lock(s_->mu);
  return s_->ids.contains(taskId);
}

void TaskWorkers::waitAll() const {
  std::unique_lock lock(s_->mu);
  s_->done.wait(lock, [&] { return s_->count == 0; });
}

}  // namespace korvane::agent
