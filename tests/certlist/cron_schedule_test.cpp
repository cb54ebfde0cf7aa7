// The five-field schedule and its next run in local time, across
// daylight-saving changes, under a fixed time zone.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "certlist/cron_schedule.h"

namespace korvane::certlist {
namespace {

// Sets TZ for the test and restores it after.
class ScopedZone {
 public:
  // Copies the old value before setenv, which may overwrite the text getenv points to. tzset makes
  // the C library reread TZ, and the zone holds for the whole process until the destructor runs.
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    // An empty saved_ means TZ was unset, which differs from TZ set to an empty string, so the two
    // are restored differently.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// timegm reads the fields as UTC whatever TZ says, so a ScopedZone cannot shift the inputs. tm
// counts years from 1900 and months from 0: 2026 and 1 become 126 and 0.
platform::TimePoint utc(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return platform::TimePoint(std::chrono::seconds(timegm(&tm)));
}

std::string utcText(platform::TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Berlin is UTC+1 in winter and UTC+2 in summer, so 04:00 local is 03:00 UTC in January but 02:00
// UTC on 29 March. On that day 02:30 does not exist and the run falls at the jump, 01:00 UTC. On
// 25 October 02:30 comes at 00:30 and again at 01:30 UTC; only the first counts, so a search from
// 00:30 gives the next day.
TEST(CronScheduleTest, NextRunInBerlinAcrossDaylightSavingChanges) {
  ScopedZone zone("Europe/Berlin");
  struct Case {
    const char* name;
    const char* expr;
    platform::TimePoint after;
    const char* wantUtc;
  };
  // 2026: summer time starts 29 March (02:00 CET -> 03:00 CEST) and ends
  // 25 October (03:00 CEST -> 02:00 CET).
  const std::vector<Case> cases = {
      {"winter day", "0 4 * * *", utc(2026, 1, 10, 12, 0), "2026-01-11 03:00:00"},
      {"a second before", "0 4 * * *", utc(2026, 1, 11, 2, 59, 59), "2026-01-11 03:00:00"},
      {"at the run itself", "0 4 * * *", utc(2026, 1, 11, 3, 0), "2026-01-12 03:00:00"},
      {"every day, not the fourth", "0 4 * * *", utc(2026, 1, 1, 5, 0), "2026-01-02 03:00:00"},
      {"spring-forward day", "0 4 * * *", utc(2026, 3, 28, 12, 0), "2026-03-29 02:00:00"},
      {"day after spring forward", "0 4 * * *", utc(2026, 3, 29, 2, 0), "2026-03-30 02:00:00"},
      {"fall-back day", "0 4 * * *", utc(2026, 10, 24, 12, 0), "2026-10-25 03:00:00"},
      {"hour skipped: runs at the jump", "30 2 * * *", utc(2026, 3, 28, 23, 0),
       "2026-03-29 01:00:00"},
      {"hour repeated: first occurrence", "30 2 * * *", utc(2026, 10, 24, 22, 0),
       "2026-10-25 00:30:00"},
      {"hour repeated: only once", "30 2 * * *", utc(2026, 10, 25, 0, 30),
       "2026-10-26 01:30:00"},
      {"day of month or day of week", "0 0 13 * 5", utc(2026, 1, 1, 0, 0), "2026-01-01 23:00:00"},
      {"names and steps", "*/20 9-17 * jan-mar mon", utc(2026, 1, 5, 8, 30),
       "2026-01-05 08:40:00"},
      {"sunday as seven", "0 12 * * 7", utc(2026, 1, 1, 0, 0), "2026-01-04 11:00:00"},
  };
  for (const auto& c : cases) {
    auto s = parseCronSchedule(c.expr);
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    // The result must lie strictly after the given time: 03:00:00 on 11 January gives 12 January,
    // a second earlier still gives the 11th.
    auto next = nextRun(*s, c.after);
    ASSERT_TRUE(next) << c.name << ": " << next.error().text();
    EXPECT_EQ(utcText(*next), c.wantUtc) << c.name;
  }
}

// 04:00 falls after both changes: UTC+10 on 5 April gives 18:00 UTC the day before, UTC+11 on 4
// October gives 17:00.
TEST(CronScheduleTest, SouthernHemisphereChanges) {
  // Sydney: summer time ends 5 April 2026 (03:00 -> 02:00) and starts
  // 4 October 2026 (02:00 -> 03:00).
  ScopedZone zone("Australia/Sydney");
  auto s = parseCronSchedule("0 4 * * *");
  ASSERT_TRUE(s);
  EXPECT_EQ(utcText(*nextRun(*s, utc(2026, 4, 4, 12, 0))), "2026-04-04 18:00:00");
  EXPECT_EQ(utcText(*nextRun(*s, utc(2026, 10, 3, 12, 0))), "2026-10-03 17:00:00");
}

TEST(CronScheduleTest, RefusesMalformedFields) {
  const std::vector<std::string> bad = {
      "",          "0 4 * *",     "0 4 * * * *", "60 4 * * *", "0 24 * * *",
      "0 4 0 * *", "0 4 * 13 *",  "0 4 * * 8",   "0 4 * * x",  "5-1 4 * * *",
      "*/0 4 * * *", "0 4 1/2/3 * *", "0 4 1-2-3 * *", "a 4 * * *", ", 4 * * *",
  };
  for (const auto& expr : bad) EXPECT_FALSE(parseCronSchedule(expr)) << '"' << expr << '"';
}

// Each field of 30 February is within its range, so parsing accepts it; the search must end with
// an error instead of looping.
TEST(CronScheduleTest, AScheduleThatNeverMatchesFails) {
  ScopedZone zone("UTC");
  auto s = parseCronSchedule("0 0 30 2 *");
  ASSERT_TRUE(s);
  EXPECT_FALSE(nextRun(*s, utc(2026, 1, 1, 0, 0)));
}

}  // namespace
}  // namespace korvane::certlist
