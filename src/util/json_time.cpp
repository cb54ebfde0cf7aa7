/*
 * Converts time points to RFC 3339 text and back. Both directions test for the zero time first, so
 * a default time point survives the round trip without going through calendar arithmetic. Parsing
 * checks the fixed layout, then the digits, fraction and zone, and does arithmetic only after the
 * calendar and range checks pass.
 */
#include "util/json_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace korvane::util {
namespace {

using namespace std::chrono;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The conversion stops at the first non-digit, so the end pointer must show that n characters were
// used: "1a" stops after one and fails. The sign test is needed because "-5" would otherwise pass
// as a two-character number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto r = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return r.ec == std::errc() && r.ptr == s.data() + pos + n && s[pos] != '-' && s[pos] != '+';
}

}  // namespace

std::string formatTimeJSON(platform::TimePoint t) {
  if (t == platform::TimePoint{}) return std::string(kZeroTime);
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss hms{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<platform::TimePoint> parseTimeJSON(std::string_view s) {
  if (s == kZeroTime) return platform::TimePoint{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes first because it guards the fixed indexes; 19 characters plus "Z" is the
  // shortest form.
  const bool shape = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') &&
                     s[13] == ':' && s[16] == ':';
  if (!shape || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
      !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
    return fail("time \"" + std::string(s) + "\" is not RFC 3339");
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    // Digits past the ninth are consumed but dropped, so finer fractions are truncated to
    // nanoseconds.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
    if (n == 0) return fail("time \"" + std::string(s) + "\" is not RFC 3339");
    // Scales short fractions up to nanoseconds: "5" becomes 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  const auto zone = s.substr(pos);
  if (zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om))
      return fail("time \"" + std::string(s) + "\" is not RFC 3339");
    // The sign covers the minutes too: "-05:30" gives -19800, and subtracting that below moves the
    // time forward to UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Whole years from 1678 to 2261 fit a signed 64-bit count of nanoseconds around 1970.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59 || y < 1678 || y > 2261)
    return fail("time \"" + std::string(s) + "\" is out of range");
  const auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return platform::TimePoint{duration_cast<platform::TimePoint::duration>(
      t.time_since_epoch() + nanoseconds{frac})};
}

}  // namespace korvane::util
