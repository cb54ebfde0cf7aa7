// The local wall-clock time of a point, as the log lines print it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/clock.h"

namespace korvane::util {

struct LocalTime {
  std::tm tm{};
  int micros = 0;  // 0..999999
};

LocalTime localTime(platform::TimePoint t);

// The local time of a point, or of whole Unix seconds, in a strftime
// pattern whose text stays under 64 bytes: "%Y-%m-%d" and the like.
std::string formatLocal(platform::TimePoint t, const char* pattern);
std::string formatLocal(int64_t unixSeconds, const char* pattern);

}  // namespace korvane::util
