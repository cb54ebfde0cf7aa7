/*
 * Runs flush rounds on a worker thread, with ended_ telling start() and waitFor() whether the last
 * one is over. No lock guards the members, so one thread must own the object.
 */
#include "agent/result_flush.h"

#include <exception>
#include <utility>

#include "agent/result_queue.h"
#include "util/guarded.h"
#include "util/logger.h"

namespace korvane::agent {
namespace {

void flushRound(const activation::Credentials& creds) {
  util::runGuarded("[deploy] result flush", [&] { flushDeployReceipts(creds); });
}

}  // namespace

ResultFlush::ResultFlush(activation::Credentials creds) : creds_(std::move(creds)) {
  // No round has run yet; with an uncancelled token start() would take one to be under way and
  // return.
  ended_.cancel();
}

ResultFlush::~ResultFlush() {
  if (thread_.joinable()) thread_.join();
}

void ResultFlush::start() {
  if (!ended_.cancelled()) return;
  // The last round is over but its thread is still joinable, and assigning over a joinable
  // std::thread ends the process.
  if (thread_.joinable()) thread_.join();
  platform::CancelToken ended;
  ended_ = ended;
  try {
    thread_ = std::thread([creds = creds_, stop = platform::threadStop(), ended] {
      platform::ScopedThreadStop scope(stop);
      flushRound(creds);
      ended.cancel();
    });
  } catch (const std::exception& e) {
    // Without a thread the round runs here, as it always may.
    util::logLine("[deploy] result flush thread not started: {}", e.what());
    flushRound(creds_);
    ended.cancel();
  }
}

void ResultFlush::waitFor(std::chrono::steady_clock::duration limit) const {
  (void)ended_.waitFor(limit);
}

}  // namespace korvane::agent
