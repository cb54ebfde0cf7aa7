/*
 * Splits a time point into local calendar fields and microseconds, and formats the fields by a
 * strftime pattern.
 */
#include "util/local_time.h"

#include <chrono>

namespace korvane::util {

LocalTime localTime(platform::TimePoint t) {
  // Rounding down keeps micros non-negative before 1970: -0.25 s becomes second -1 and 750000
  // micros.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  LocalTime lt;
  localtime_r(&whole, &lt.tm);
  lt.micros = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count());
  return lt;
}

std::string formatLocal(platform::TimePoint t, const char* pattern) {
  LocalTime lt = localTime(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &lt.tm);
  return std::string(buf, n);
}

std::string formatLocal(int64_t unixSeconds, const char* pattern) {
  return formatLocal(platform::TimePoint(std::chrono::seconds(unixSeconds)), pattern);
}

}  // namespace korvane::util
