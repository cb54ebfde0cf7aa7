// The flush of queued results on a thread of its own, one round at a time,
// so that a slow server holds no heartbeat longer than the heartbeat chooses
// to wait. A round runs under the stop of the thread that started it (the
// loop's): the stop ends its send under way, and what it did not send stays
// queued for the next round.
#pragma once

#include <chrono>
#include <thread>

#include "activation/records.h"
#include "platform/cancel.h"

namespace korvane::agent {

// How long a heartbeat waits for the round under way; the first heartbeat
// waits no longer than it waits for the loop's start steps.
inline constexpr std::chrono::seconds kFlushWait{6};

class ResultFlush {
 public:
  explicit ResultFlush(activation::Credentials creds);
  // Joins the round under way, which the stop ends.
  ~ResultFlush();
  ResultFlush(const ResultFlush&) = delete;
  ResultFlush& operator=(const ResultFlush&) = delete;

  // Starts a round unless one is still under way: a result whose send is
  // still open is not sent again meanwhile.
  void start();
  // Until the round under way has ended, at most limit.
  void waitFor(std::chrono::steady_clock::duration limit) const;

 private:
  activation::Credentials creds_;
  platform::CancelToken ended_;  // of the last round started
  std::thread thread_;
};

}  // namespace korvane::agent
