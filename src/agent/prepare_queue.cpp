/*
 * Moves HTTP-01 preparation off the caller's thread. An id waits in pending_ and stays in queued_
 * until its outcome is filed, which keeps duplicates out. enqueue() starts a worker when none
 * runs; drain() takes everything pending as one batch, calls prepareFunc without the lock, files
 * the outcomes and loops until nothing is pending. mu_ guards this state, and idle_ is signalled
 * when running_ turns false.
 */
#include "agent/prepare_queue.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "agent/challenge_files.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "util/log_budget.h"
#include "util/logger.h"

namespace korvane::agent {

prepareQueue::~prepareQueue() { join(); }

void prepareQueue::process(const activation::HeartbeatResponseData& reply) {
  std::vector<std::string> ids;
  ids.reserve(reply.Prepare.size());
  for (const auto& item : reply.Prepare) ids.push_back(item.BindingID);
  enqueue(ids);
  SyncChallenges(reply.Challenges);
}

void prepareQueue::enqueue(const std::vector<std::string>& ids) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    const platform::TimePoint now = platform::now();
    for (const auto& id : ids) {
      // queued_ also holds the ids added earlier in this loop, so an id named twice in one reply
      // is queued once.
      if (!validBindingId(id) || queued_.contains(id)) continue;
      // An id that failed 29 s ago is passed over; at exactly 30 s it is accepted again.
      if (auto f = failures_.find(id); f != failures_.end() && now - f->second < kPrepareRetryAfter)
        continue;
      queued_.insert(id);
      pending_.push_back(id);
    }
    // A running worker needs no signal: it looks at pending_ again under this lock before it ends.
    if (running_ || pending_.empty()) return;
    // The previous worker has filed its last batch and is only returning.
    finished = std::move(worker_);
    try {
      // The capture reads the stop here, on the calling thread; the worker then installs it as its
      // own.
      worker_ = std::thread([this, stop = platform::threadStop()] {
        platform::ScopedThreadStop scope(stop);
        drain();
      });
      // drain() cannot get past the lock held here before this is set. A failed start leaves it
      // false, so waitIdle() and join() do not wait for a worker that never ran.
      running_ = true;
    } catch (const std::exception& e) {
      // The ids stay pending; the next reply with work tries again.
      util::logLine("[prepare] cannot start worker: {}", e.what());
    }
  }
  if (finished.joinable()) finished.join();
}

void prepareQueue::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !running_; });
}

void prepareQueue::join() {
  std::thread done;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !running_; });
    done = std::move(worker_);
  }
  if (done.joinable()) done.join();
}

void prepareQueue::drain() {
  const platform::CancelToken& stop = platform::threadStop();
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
      // Past the stop nothing more is prepared; the server asks again.
      if (stop.cancelled()) {
        for (const auto& id : batch) queued_.erase(id);
        batch.clear();
      }
      if (batch.empty()) {
        // Cleared under the same lock that saw pending_ empty, so an id added afterwards finds no
        // worker running and starts one.
        running_ = false;
        idle_.notify_all();
        return;
      }
    }
    prepareResults results;
    // An exception leaving the thread would end the process. After a throw results is still empty,
    // so the whole batch is filed as failed, even ids already prepared.
    try {
      results = prepareFunc(batch);
    } catch (const std::exception& e) {
      for (const auto& id : batch) results[id] = {"", Error(std::string("prepare: ") + e.what())};
    } catch (...) {
      for (const auto& id : batch) results[id] = {"", Error("prepare: unknown failure")};
    }
    file(batch, results);
  }
}

void prepareQueue::file(const std::vector<std::string>& batch, const prepareResults& results) {
  std::vector<std::pair<std::string, std::string>> failed;
  {
    std::lock_guard lock(mu_);
    const platform::TimePoint now = platform::now();
    for (const auto& id : batch) {
      queued_.erase(id);
      auto r = results.find(id);
      // A preparation the stop ended is no failure of the id's: it may be
      // asked again at once.
      if (r != results.end() && r->second.Err && platform::isStopped(*r->second.Err)) continue;
      if (r != results.end() && r->second.Err) {
        failures_[id] = now;
        failed.emplace_back(id, r->second.Err->text());
      } else {
        // An id missing from the results lands here too and counts as prepared.
        failures_.erase(id);
      }
    }
  }
  util::LogBudget budget("[prepare] failed bindings");
  for (const auto& [id, text] : failed) budget.line(fmt::format("[prepare] {}: {}", id, text));
}

prepareQueue& processPrepareQueue() {
  static auto* queue = new prepareQueue();
  return *queue;
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitIISBindings(
    const std::vector<std::string>& ids) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto& iis = iisOps();
  for (const auto& id : ids) (iis.isIISBindingFunc(id) ? out.first : out.second).push_back(id);
  return out;
}

prepareResults prepareAndRecord(const std::vector<std::string>& ids) {
  auto [iis, others] = splitIISBindings(ids);
  prepareResults results;
  if (!others.empty()) results = nginxOps().prepareNginxBindingsFunc(others);
  if (!iis.empty())
    for (auto& [id, result] : iisOps().prepareIISBindingsFunc(iis)) results[id] = std::move(result);
  nginxOps().recordPrepareErrorsFunc(ids, results);
  return results;
}

platform::Hook<prepareResults(const std::vector<std::string>&)> prepareFunc{prepareAndRecord};

}  // namespace korvane::agent
