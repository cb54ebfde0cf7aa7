// A clock for tests, installed while it lives: each of its parts is a
// function that defaults to the real clock, so a test replaces only what it
// needs (a fixed date, simulated steady time, waits that move it on).
// Set the parts before any thread of the code under test starts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace korvane::testing {

class FakeClock : public platform::Clock {
 public:
  std::function<platform::TimePoint()> wall = [] { return platform::defaultClock().wallNow(); };
  std::function<platform::SteadyTime()> steady = [] {
    return platform::defaultClock().steadyNow();
  };
  std::function<bool(const platform::CancelToken&, platform::SteadyDuration)> wait =
      [](const platform::CancelToken& t, platform::SteadyDuration d) {
        return platform::defaultClock().waitFor(t, d);
      };
  std::function<void(platform::SteadyDuration)> sleep = [](platform::SteadyDuration d) {
    platform::defaultClock().sleepFor(d);
  };

  FakeClock() : scope_(*this) {}
  // Real steady time and waits at a fixed date, or at the dates wallFn gives.
  explicit FakeClock(platform::TimePoint fixedWall) : FakeClock() {
    wall = [fixedWall] { return fixedWall; };
  }
  explicit FakeClock(std::function<platform::TimePoint()> wallFn) : FakeClock() {
    wall = std::move(wallFn);
  }

  // Real time, but pauses and waits end at once and count as passed: a
  // deadline the clock keeps comes without waiting for it.
  void skipPauses() {
    auto skipped = std::make_shared<std::atomic<platform::SteadyDuration::rep>>(0);
    steady = [skipped] {
      return platform::defaultClock().steadyNow() + platform::SteadyDuration(skipped->load());
    };
    sleep = [skipped](platform::SteadyDuration d) { *skipped += d.count(); };
    wait = [skipped](const platform::CancelToken& t, platform::SteadyDuration d) {
      if (!t.cancelled()) *skipped += d.count();
      return t.cancelled();
    };
  }

  platform::TimePoint wallNow() override { return wall(); }
  platform::SteadyTime steadyNow() override { return steady(); }
  bool waitFor(const platform::CancelToken& t, platform::SteadyDuration d) override {
    return wait(t, d);
  }
  void sleepFor(platform::SteadyDuration d) override { sleep(d); }

 private:
  platform::ScopedClock scope_;
};

// Real time, but pauses between retries end at once.
inline std::shared_ptr<FakeClock> clockWithoutPauses() {
  auto clock = std::make_shared<FakeClock>();
  clock->sleep = [](platform::SteadyDuration) {};
  return clock;
}

}  // namespace korvane::testing
