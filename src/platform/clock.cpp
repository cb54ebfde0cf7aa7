/*
 * Holds the process-wide clock as an atomic pointer that starts at the system clock. ScopedClock
 * swaps it and later puts back the one it saved, so nested scopes must end in reverse order.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace korvane::platform {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint wallNow() override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  bool waitFor(const CancelToken& token, SteadyDuration d) override { return token.waitFor(d); }
  void sleepFor(SteadyDuration d) override { std::this_thread::sleep_for(d); }
};

std::atomic<Clock*>& current() {
  static std::atomic<Clock*> c{&defaultClock()};
  return c;
}

}  // namespace

Clock& defaultClock() {
  static SystemClock clock;
  return clock;
}

Clock& clock() { return *current().load(); }

// Only the pointer is atomic: c must outlive any use by threads that already fetched it.
ScopedClock::ScopedClock(Clock& c) : saved_(current().exchange(&c)) {}
ScopedClock::~ScopedClock() { current().store(saved_); }

}  // namespace korvane::platform
