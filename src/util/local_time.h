// The local wall-clock time of a point, as the log lines print it.
#pragma once

#include <ctime>

#include "platform/clock.h"

namespace korvane::util {

struct LocalTime {
  std::tm tm{};
  int micros = 0;  // 0..999999
};

LocalTime localTime(platform::TimePoint t);

}  // namespace korvane::util
