// The queue between the heartbeat and HTTP-01 preparation: the heartbeat
// thread only queues the binding ids of a reply's prepare items; one worker
// hands them in batches to the targets that own them, lets nginx record the
// block failures, and keeps a failed id from being retried for 30 s. The
// worker runs under the stop of the thread that started it (the loop's), so
// the stop ends its runs, its change finishes or is put back, and the loop
// joins it before it returns.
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
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr std::chrono::seconds kPrepareRetryAfter{30};

class prepareQueue {
 public:
  prepareQueue() = default;
  // Joins a running worker.
  ~prepareQueue();
  prepareQueue(const prepareQueue&) = delete;
  prepareQueue& operator=(const prepareQueue&) = delete;

  // Queues the reply's prepare items, then publishes its challenges, on the
  // caller's thread.
  void process(const activation::HeartbeatResponseData& reply);
  // Drops invalid ids, ids already queued or being prepared, and ids that
  // failed less than 30 s ago; starts the worker when there is work, under
  // the calling thread's stop.
  void enqueue(const std::vector<std::string>& ids);
  // Until no worker runs.
  void waitIdle();
  // Until no worker runs, then joins it. Once the stop it runs under has
  // fired, the worker ends its batch early and leaves the ids still pending
  // for a later heartbeat.
  void join();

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

// The process's queue, made on first use and never destroyed; the
// heartbeat loop joins its worker as it ends.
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
