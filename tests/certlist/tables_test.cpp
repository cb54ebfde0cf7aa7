// The small rules of the certificate list: lead days, due dates and the
// reload command's words.
#include <gtest/gtest.h>

#include "certlist/command_line.h"
#include "certlist/due.h"

namespace korvane::certlist {
namespace {

// The whole text has to be one integer with at most one sign. Blanks, a suffix, a second sign or a
// value too big for int64_t give 10, not the part that could be read: "5d" is 10, not 5.
TEST(LeadDaysTest, ReadsDecimalIntegersAndFallsBackToTen) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"7", 7},     {"0", 0},      {"-5", -5},   {"+3", 3},   {"abc", 10},
      {"", 10},     {" 5", 10},    {"5 ", 10},   {"5d", 10},  {"+-5", 10},
      {"1.5", 10},  {"99999999999999999999", 10}, {"-", 10},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLeadDays(text), want) << '"' << text << '"';
}

TEST(DueTest, LeadDaysDecideWhenARecordIsDue) {
  constexpr int64_t kExpire = 2'000'000'000;
  constexpr int64_t kDay = 86400;
  struct Case {
    const char* name;
    int64_t expire, now, lead;
    bool due;
  };
  // A record is due from lead days before its expiry on, that second included: a ten day lead is
  // false at eleven days left and true at exactly ten. A negative lead moves the point past the
  // expiry. An expiry time of 0 is due whatever the lead; by the sum alone, -1000 days would not
  // be reached at second 1.
  const std::vector<Case> cases = {
      {"letters mean ten: eleven days left", kExpire, kExpire - 11 * kDay, parseLeadDays("x"), false},
      {"letters mean ten: ten days left", kExpire, kExpire - 10 * kDay, parseLeadDays("x"), true},
      {"zero: a second before expiry", kExpire, kExpire - 1, 0, false},
      {"zero: at expiry", kExpire, kExpire, 0, true},
      {"negative: at expiry", kExpire, kExpire, -2, false},
      {"negative: a day after", kExpire, kExpire + kDay, -2, false},
      {"negative: two days after", kExpire, kExpire + 2 * kDay, -2, true},
      {"placeholder", 0, 1, -1000, true},
      {"huge lead never wraps", kExpire, 0, INT64_MAX, true},
      {"huge negative lead never wraps", kExpire, kExpire + 1000 * kDay, INT64_MIN, false},
  };
  for (const auto& c : cases) {
    db::Certificate r;
    r.ExpireTime = c.expire;
    EXPECT_EQ(isDue(r, c.now, c.lead), c.due) << c.name;
  }
}

TEST(DueTest, DaysLeftAreCutTowardZero) {
  db::Certificate r;
  r.ExpireTime = 10 * 86400;
  // Two days and an hour left count as 2; a day and an hour past count as -1, where rounding down
  // would give -2.
  EXPECT_EQ(daysLeft(r, 10 * 86400 - (2 * 86400 + 3600)), 2);
  EXPECT_EQ(daysLeft(r, 10 * 86400 + (86400 + 3600)), -1);
}

TEST(SplitCommandLineTest, SplitsOnBlanksOutsideQuotes) {
  using W = std::vector<std::string>;
  // Quotes group characters and are dropped, also in the middle of a word. A backslash is an
  // ordinary character and does not escape a quote. An empty pair of quotes adds no word, and an
  // open quote runs to the end of the text.
  const std::vector<std::pair<std::string, W>> cases = {
      {"nginx -s reload", {"nginx", "-s", "reload"}},
      {"\"C:\\Program Files\\nginx\\nginx.exe\" -s reload",
       {"C:\\Program Files\\nginx\\nginx.exe", "-s", "reload"}},
      {"  a \t b\r\nc  ", {"a", "b", "c"}},
      {"", {}},
      {"   ", {}},
      {"a \"\" b", {"a", "b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"say \"unclosed quote", {"say", "unclosed quote"}},
      {"back\\slash \\\"x\"", {"back\\slash", "\\x"}},
      {"证书 \"重载 命令\"", {"证书", "重载 命令"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(splitCommandLine(text), want) << text;
}

}  // namespace
}  // namespace korvane::certlist
