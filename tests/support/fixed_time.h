// One fixed instant for tests that pin the clock.
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace korvane::testing {

// 2026-12-17 06:01:02.345678 UTC.
inline platform::TimePoint fixedTime() {
  return platform::TimePoint(std::chrono::seconds(1797487262)) + std::chrono::microseconds(345678);
}

}  // namespace korvane::testing
