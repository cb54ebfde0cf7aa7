// Times in state files: RFC 3339 in UTC, written as other readers expect.
#include "util/json_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixed_time.h"

namespace korvane::util {
namespace {

using korvane::testing::fixedTime;

TEST(JsonTime, TimesRoundTripInUTC) {
  using std::chrono::seconds;
  struct Case {
    std::string text;
    platform::TimePoint time;
    std::string written;
  };
  // An offset is converted on reading, so 14:01 at +08:00 is written back as 06:01 in UTC. A
  // default TimePoint stands for the first instant of year 1, not for 1970, and has to survive the
  // round trip as that text.
  const std::vector<Case> cases = {
      {"2026-12-17T06:01:02.345678Z", fixedTime(), "2026-12-17T06:01:02.345678Z"},
      {"2026-12-17T14:01:02.345678+08:00", fixedTime(), "2026-12-17T06:01:02.345678Z"},
      {"1970-01-01T00:00:01Z", platform::TimePoint(seconds(1)), "1970-01-01T00:00:01Z"},
      {"0001-01-01T00:00:00Z", platform::TimePoint{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseTimeJSON(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.time) << c.text;
    EXPECT_EQ(formatTimeJSON(*t), c.written) << c.text;
  }
  // Refused are a missing time, month 13, a missing zone and a dot without digits. The year 9999
  // is well formed but still rejected.
  for (const char* bad : {"", "2026-12-17", "2026-13-01T00:00:00Z", "2026-12-17T06:01:02",
                          "2026-12-17T06:01:02.Z", "9999-01-01T00:00:00Z"})
    EXPECT_FALSE(parseTimeJSON(bad)) << bad;
}

}  // namespace
}  // namespace korvane::util
