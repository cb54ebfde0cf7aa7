/*
 * Formats time points as local time through one shared helper and splits durations into units by
 * integer arithmetic, so no milliseconds are rounded away.
 */
#include "gui/time_text.h"

#include <fmt/format.h>

#include "util/local_time.h"

namespace korvane::gui {
namespace {

// Seconds with up to three decimals and no trailing zeros.
std::string seconds(int64_t ms) {
  // 1500 gives "1.500" and then "1.5s". The zeros stop at the point, which goes last, so 10000
  // becomes "10." and then "10s", not "1s".
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

}  // namespace

std::string localDateTime(platform::TimePoint t) { return util::formatLocal(t, "%Y-%m-%d %H:%M:%S"); }
std::string localClock(platform::TimePoint t) { return util::formatLocal(t, "%H:%M:%S"); }
std::string localDate(platform::TimePoint t) { return util::formatLocal(t, "%Y-%m-%d"); }

std::string formatUnixTime(int64_t secs) {
  if (secs == 0) return "";
  return localDateTime(platform::TimePoint(std::chrono::seconds(secs)));
}

std::string formatElapsed(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 0) return "-" + formatElapsed(-d);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 3723004 ms gives h = 1, m = 62 % 60 = 2 and rest = 3004, hence "1h2m3.004s".
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, rest = ms % 60'000;
  if (h > 0) return fmt::format("{}h{}m{}", h, m, seconds(rest));
  if (m > 0) return fmt::format("{}m{}", m, seconds(rest));
  return seconds(rest);
}

}  // namespace korvane::gui
