#include <sqlite3.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite_conn.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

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

// Another process holding the database alone (its exclusive lock) outlasts
// the busy timeout of a worker's new connection; the connection is tried
// again, as opening the store is, instead of failing that worker's task.
TEST(ConnectionPool, NewConnectionRetriesABusyDatabase) {
  // The lock below is held on purpose; no need to wait SQLite's whole busy timeout.
  auto shortWait = busyTimeoutFunc.override([] { return milliseconds(50); });
  korvane::testing::TempDir dir;
  const std::string path = dir.file("store.db");
  auto first = openConnection(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(configureConnection(first->get()));
  ConnectionPool pool(path, std::move(*first));
  auto inUse = pool.acquire();  // the idle one; the next acquire opens anew
  ASSERT_TRUE(inUse);

  auto holder = openConnection(path);
  ASSERT_TRUE(holder);
  for (const char* sql : {"PRAGMA locking_mode = EXCLUSIVE", "BEGIN EXCLUSIVE"})
    ASSERT_EQ(sqlite3_exec(holder->get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  std::vector<milliseconds> waits;
  korvane::testing::FakeClock letGo;
  letGo.sleep = [&](platform::SteadyDuration d) {
    waits.push_back(std::chrono::duration_cast<milliseconds>(d));
    holder->reset();  // closing ends the transaction and its lock
  };

  auto second = pool.acquire();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(100)});
  EXPECT_TRUE(ping(second->get()));
}

}  // namespace
}  // namespace korvane::db
