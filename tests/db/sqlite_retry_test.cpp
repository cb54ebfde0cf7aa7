#include <sqlite3.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite_conn.h"
#include "support/fake_clock.h"

namespace korvane::db {
namespace {

using std::chrono::milliseconds;

struct RetryCase {
  const char* name;
  std::vector<int> codes;  // what each call returns, SQLITE_OK for success
  bool succeeds;
  int calls;
  std::vector<milliseconds> waits;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTransientTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTransientTest, RetriesOnlyPassingErrors) {
  const auto& c = GetParam();
  std::vector<milliseconds> waits;
  korvane::testing::FakeClock clock;
  clock.sleep = [&](platform::SteadyDuration d) {
    waits.push_back(std::chrono::duration_cast<milliseconds>(d));
  };
  size_t calls = 0;
  auto result = retryTransient([&]() -> Status {
    int code = c.codes.at(std::min(calls++, c.codes.size() - 1));
    if (code == SQLITE_OK) return {};
    return fail(Error::wrap("创建表失败", Error::typed(SqliteError(code), "step: locked")));
  });
  EXPECT_EQ(result.has_value(), c.succeeds);
  EXPECT_EQ(calls, static_cast<size_t>(c.calls));
  EXPECT_EQ(waits, c.waits);
  if (!result) {
    EXPECT_EQ(sqliteCode(result.error()), c.codes.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RetryTransientTest,
    ::testing::Values(
        RetryCase{"BusyThenFine", {SQLITE_BUSY, SQLITE_OK}, true, 2, {milliseconds(100)}},
        RetryCase{"LockedTwiceThenFine",
                  {SQLITE_LOCKED, SQLITE_LOCKED, SQLITE_OK},
                  true,
                  3,
                  {milliseconds(100), milliseconds(200)}},
        RetryCase{"BusyForGood", {SQLITE_BUSY}, false, 3, {milliseconds(100), milliseconds(200)}},
        RetryCase{"CannotOpen", {SQLITE_CANTOPEN}, false, 1, {}},
        RetryCase{"NotADatabase", {SQLITE_NOTADB}, false, 1, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvane::db
