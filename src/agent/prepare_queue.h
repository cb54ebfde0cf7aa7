// The queue between the heartbeat and HTTP-01 preparation: the heartbeat
// thread only queues the binding ids of a reply's prepare items; one worker
// hands them in batches to the targets that own them, lets nginx record the
// block failures, and keeps a failed id from being retried for 30 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activation/records.h"
#include "agent/prepare.h"
#include "platform/clock.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr std::chrono::seconds kPrepareRetryAfter{30};

class prepareQueue {
 public:
  prepareQueue() = default;
  // Waits for a running worker.
  ~prepareQueue();
  prepareQueue(const prepareQueue&) = delete;
  prepareQueue& operator=(const prepareQueue&) = delete;

  // Queues the reply's prepare items, then publishes its challenges, on the
  // caller's thread.
  void process(const activation::HeartbeatResponseData& reply);
  // Drops invalid ids, ids already queued or being prepared, and ids that
  // failed less than 30 s ago; starts the worker when there is work.
  void enqueue(const std::vector<std::string>& ids);
  // Until no worker runs.
  void waitIdle();

 private:
  void drain();
  void file(const std::vector<std::string>& batch, const prepareResults& results);

  std::mutex mu_;
  std::vector<std::string> pending_;
  std::set<std::string> queued_;
  std::map<std::string, platform::TimePoint> failures_;
  bool running_ = false;
  std::condition_variable idle_;
  std::thread worker_;
};

// The process's queue, made on first use and never destroyed, so a batch
// under way when the agent stops simply ends with the process.
prepareQueue& processPrepareQueue();

// (binding ids) -> results; default prepareAndRecord.
extern platform::Hook<prepareResults(const std::vector<std::string>& ids)> prepareFunc;

// IIS ids through the IIS set, the others through the nginx set; then the
// nginx set records the block failures of all of them.
prepareResults prepareAndRecord(const std::vector<std::string>& ids);
// (IIS ids, other ids), order kept.
std::pair<std::vector<std::string>, std::vector<std::string>> splitIISBindings(
    const std::vector<std::string>& ids);

}  // namespace korvane::agent
