// The wall clock, replaceable so tests can fix the time.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/hook.h"

namespace korvane::platform {

using TimePoint = std::chrono::system_clock::time_point;

extern Hook<TimePoint()> clockNow;

inline TimePoint now() { return clockNow(); }
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace korvane::platform
