/*
 * Checks local time formatting for both Unix seconds and time points, under a fixed time zone so
 * that the results do not depend on the machine.
 */
#include "util/local_time.h"

#include <gtest/gtest.h>

#include "support/scoped_env_var.h"

namespace korvane::util {
namespace {

TEST(FormatLocal, PatternsOfAPointAndOfUnixSeconds) {
  testing::ScopedEnvVar tz{"TZ", "CST-8"};  // eight hours east, no zone files needed
  const int64_t secs = 1800000000;          // 2027-01-15 08:00:00 UTC
  EXPECT_EQ(formatLocal(secs, "%Y-%m-%d %H:%M:%S"), "2027-01-15 16:00:00");
  // The extra 999 milliseconds are dropped, not rounded up to 16:00:01.
  EXPECT_EQ(formatLocal(platform::TimePoint(std::chrono::milliseconds(secs * 1000 + 999)), "%H:%M:%S"),
            "16:00:00");
  EXPECT_EQ(formatLocal(0, "%Y-%m-%d"), "1970-01-01");
  EXPECT_EQ(formatLocal(secs, ""), "");
}

}  // namespace
}  // namespace korvane::util
