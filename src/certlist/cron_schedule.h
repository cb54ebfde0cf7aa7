// The five-field schedule of the cron-style job ("minute hour day-of-month
// month day-of-week"), evaluated in the process's local time zone.
#pragma once

#include <bitset>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::certlist {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> daysOfMonth;  // 1..31
  std::bitset<13> months;       // 1..12
  std::bitset<7> daysOfWeek;    // 0 = Sunday
  bool anyDayOfMonth = false;   // the field was "*"
  bool anyDayOfWeek = false;
};

// Each field: "*", a number or name, a range "a-b", a step "*/n" or "a-b/n",
// or a list of those separated by ",". Day of week 7 is Sunday too; months
// and days of week take three-letter English names.
Result<CronSchedule> parseCronSchedule(std::string_view text);

// The first instant after `after` whose local wall-clock time matches. When
// the clock jumps forward over a matching time, the run happens at the
// jump; a wall-clock time that occurs twice runs at its first occurrence.
// Fails when nothing matches within eight years (say "0 0 30 2 *").
Result<platform::TimePoint> nextRun(const CronSchedule& schedule, platform::TimePoint after);

}  // namespace korvane::certlist
