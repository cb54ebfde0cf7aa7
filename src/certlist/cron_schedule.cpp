/*
 * Parses a five-field cron expression into bit sets and searches them for the next matching
 * instant. Parsing checks each field against its entry in a constant table, then copies the
 * selected values into a CronSchedule. The search walks calendar days, hours and minutes as local
 * wall-clock time and converts each match to a Unix instant, which is where zone changes are
 * resolved.
 */
#include "certlist/cron_schedule.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane::certlist {
namespace {

struct FieldSpec {
  const char* name;
  int lo, hi;
  std::vector<std::string_view> names;  // names[i] stands for lo + i
};

// The order must match the order of fields in the expression, as parseCronSchedule pairs them by
// index. Day of week reaches 7, but its names cover 0 to 6.
const FieldSpec kFields[] = {
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov",
                      "dec"}},
    {"day of week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}},
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    // At the last piece end is npos, and substr cuts the oversized length to what remains. Empty
    // text yields one empty piece, which value later rejects.
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> value(const FieldSpec& f, std::string_view s) {
  if (auto n = number(s)) return *n;
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (size_t i = 0; i < f.names.size(); ++i)
    if (f.names[i] == lower) return f.lo + static_cast<int>(i);
  return std::nullopt;
}

// The values one field selects, as bits lo..hi.
Result<std::vector<bool>> parseField(const FieldSpec& f, std::string_view text) {
  // Sized hi + 1 so that a value is its own index; for days of the month bit 0 stays false.
  std::vector<bool> bits(f.hi + 1, false);
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("cron {} field \"{}\": {}", f.name, text, why));
  };
  for (std::string_view item : split(text, ',')) {
    auto parts = split(item, '/');
    if (parts.size() > 2) return bad("more than one \"/\"");
    int step = 1;
    if (parts.size() == 2) {
      auto n = number(parts[1]);
      if (!n || *n < 1) return bad("step must be a positive number");
      step = *n;
    }
    int from = f.lo, to = f.hi;
    if (parts[0] != "*") {
      auto range = split(parts[0], '-');
      if (range.size() > 2) return bad("more than one \"-\"");
      auto a = value(f, range[0]);
      auto b = range.size() == 2 ? value(f, range[1]) : a;
      if (!a || !b) return bad("not a number or name");
      from = *a;
      // "5/15" runs from 5 to the end of the range.
      to = range.size() == 1 && parts.size() == 2 ? f.hi : *b;
      if (from < f.lo || to > f.hi || from > to)
        return bad(fmt::format("values must lie in {}-{} in ascending order", f.lo, f.hi));
    }
    // For minutes, "10-30/10" sets 10, 20 and 30.
    for (int v = from; v <= to; v += step) bits[v] = true;
  }
  return bits;
}

template <size_t N>
void copyBits(const std::vector<bool>& from, std::bitset<N>& to) {
  for (size_t i = 0; i < N && i < from.size(); ++i) to[i] = from[i];
}

// Plain division cuts toward zero, which would put second -1 in day 0; this gives day -1, as times
// before 1970 need.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

long offsetAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// Local wall-clock time as seconds on a clock without zone changes.
int64_t wallAt(int64_t t) { return t + offsetAt(t); }

// The instant at which the local wall-clock reads `wall`: the earlier one
// when it reads so twice, the moment of the jump when it never does.
int64_t instantOf(int64_t wall) {
  // Offsets two days either side bracket a nearby zone change. The larger one is tried first
  // because it gives the earlier instant when a wall time repeats.
  long before = offsetAt(wall - 86400 * 2), after = offsetAt(wall + 86400 * 2);
  std::array<long, 2> offsets{std::max(before, after), std::min(before, after)};
  for (long o : offsets)
    if (wallAt(wall - o) == wall) return wall - o;
  // A gap: between wall-after (still the old offset) and wall-before.
  int64_t lo = wall - offsets[0], hi = wall - offsets[1];
  long loOffset = offsetAt(lo);
  // Bisects with lo at the old offset and hi past the change, so hi ends as the first second after
  // the jump. If 02:30 is skipped as the offset goes from 3600 to 7200 at 01:00 UTC, lo starts at
  // 00:30 UTC, hi at 01:30 UTC, and the result is 01:00 UTC.
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    (offsetAt(mid) == loOffset ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

Result<CronSchedule> parseCronSchedule(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    size_t start = text.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    size_t end = std::min(text.find_first_of(" \t", start), text.size());
    fields.push_back(text.substr(start, end - start));
    i = end;
  }
  if (fields.size() != 5)
    return fail(fmt::format("cron expression \"{}\": want 5 fields, got {}", text, fields.size()));
  std::vector<std::vector<bool>> bits;
  for (size_t i = 0; i < 5; ++i) {
    auto b = parseField(kFields[i], fields[i]);
    if (!b) return fail(std::move(b.error()));
    bits.push_back(std::move(*b));
  }
  CronSchedule s;
  copyBits(bits[0], s.minutes);
  copyBits(bits[1], s.hours);
  copyBits(bits[2], s.daysOfMonth);
  copyBits(bits[3], s.months);
  copyBits(bits[4], s.daysOfWeek);
  // copyBits drops bit 7 because the target holds seven days, so Sunday written as 7 is folded
  // into bit 0 here.
  if (bits[4][7]) s.daysOfWeek[0] = true;
  s.anyDayOfMonth = fields[2].starts_with('*');
  s.anyDayOfWeek = fields[4].starts_with('*');
  return s;
}

Result<platform::TimePoint> nextRun(const CronSchedule& s, platform::TimePoint after) {
  using namespace std::chrono;
  const int64_t start = duration_cast<seconds>(after.time_since_epoch()).count();
  // A day early: a clock turned back across midnight repeats yesterday's date.
  const int64_t firstDay = floorDiv(wallAt(start), 86400) - 1;
  // February 29 can be eight years apart, as from 2096 to 2104, since 2100 is no leap year.
  constexpr int64_t kDaysSearched = 8 * 366 + 2;
  for (int64_t day = firstDay; day < firstDay + kDaysSearched; ++day) {
    year_month_day date{sys_days{days{day}}};
    auto dom = static_cast<unsigned>(date.day());
    auto month = static_cast<unsigned>(date.month());
    unsigned dow = weekday{sys_days{days{day}}}.c_encoding();
    if (!s.months[month]) continue;
    bool domOk = s.daysOfMonth[dom], dowOk = s.daysOfWeek[dow];
    // With both day fields restricted, either one is enough: "0 0 13 * 5" matches every 13th and
    // every Friday. If one starts with "*", both must hold.
    bool dayOk = (s.anyDayOfMonth || s.anyDayOfWeek) ? domOk && dowOk : domOk || dowOk;
    if (!dayOk) continue;
    for (int h = 0; h < 24; ++h) {
      if (!s.hours[h]) continue;
      for (int m = 0; m < 60; ++m) {
        if (!s.minutes[m]) continue;
        int64_t t = instantOf(day * 86400 + h * 3600 + m * 60);
        // Strictly later, so a search starting exactly at a match moves on to the following one.
        if (t > start) return platform::TimePoint(seconds(t));
      }
    }
  }
  return fail("cron schedule matches no time in the next eight years");
}

}  // namespace korvane::certlist
