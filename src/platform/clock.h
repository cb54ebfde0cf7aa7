// The one clock: wall time where the agent needs dates, steady time for
// intervals and limits, and the waits of loops, retries and pauses. Tests
// swap it with ScopedClock to run on simulated time.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/cancel.h"

namespace korvane::platform {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint wallNow() = 0;
  virtual SteadyTime steadyNow() = 0;
  // Waits d or until the token is cancelled; true when it was cancelled.
  virtual bool waitFor(const CancelToken& token, SteadyDuration d) = 0;
  // A pause nothing interrupts (between retries of one step).
  virtual void sleepFor(SteadyDuration d) = 0;
};

Clock& clock();
Clock& defaultClock();

class [[nodiscard]] ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* saved_;
};

inline TimePoint now() { return clock().wallNow(); }
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}
inline int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}
inline SteadyTime steadyNow() { return clock().steadyNow(); }
inline bool waitFor(const CancelToken& token, SteadyDuration d) { return clock().waitFor(token, d); }
inline void sleepFor(SteadyDuration d) { clock().sleepFor(d); }

}  // namespace korvane::platform
