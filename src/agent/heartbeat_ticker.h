// The heartbeat schedule: ticks one interval apart, a reset starts a new
// interval from now, and a heartbeat that overruns delays the next tick
// rather than piling several up.
#pragma once

#include <algorithm>
#include <chrono>

namespace korvane::agent {

class HeartbeatTicker {
 public:
  using Clock = std::chrono::steady_clock;

  HeartbeatTicker(Clock::duration interval, Clock::time_point now)
      : interval_(interval), next_(now + interval) {}

  Clock::duration interval() const { return interval_; }

  // Zero when the tick is due.
  Clock::duration untilNext(Clock::time_point now) const {
    return std::max(next_ - now, Clock::duration::zero());
  }

  // Takes the due tick.
  void fired(Clock::time_point now) {
    next_ += interval_;
    if (next_ <= now) next_ = now + interval_;
  }

  void reset(Clock::duration interval, Clock::time_point now) {
    interval_ = interval;
    next_ = now + interval;
  }

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

}  // namespace korvane::agent
