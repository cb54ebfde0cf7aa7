#include "util/local_time.h"

#include <chrono>

namespace korvane::util {

LocalTime localTime(platform::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  LocalTime lt;
  localtime_r(&whole, &lt.tm);
  lt.micros = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count());
  return lt;
}

}  // namespace korvane::util
