/*
 * Exercises worker numbering, fault reporting, queue limits and stopping by running bodies under
 * ids and checking what the pool answers. Bodies that must stay busy wait on a shared future, so
 * the test thread decides when they finish. The promise has to be fulfilled before waitAll(), or
 * the wait would never end.
 */
#include "agent/task_workers.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/work_dir.h"
#include "util/diag_log.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::InTempDir;
using testing::readText;

class TaskWorkersTest : public ::testing::Test {
 protected:
  // Comes before diagPath_, whose initializer reads the current directory and so must already see
  // the temporary one.
  InTempDir cwd_;
  CapturedLog log_;
  std::string diagPath_ = (fs::current_path() / "diag.log").string();
  decltype(util::diagLogTargets.override({})) diag_ =
      util::diagLogTargets.override([this] { return std::vector<std::string>{diagPath_}; });
  // Last member, so it is destroyed first, while the log capture, diagnostic target and directory
  // are still in place.
  TaskWorkers workers_;
};

TEST_F(TaskWorkersTest, OneWorkerPerNumberWhileItRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  auto blocking = [&] {
    ++runs;
    released.wait();
  };

  EXPECT_TRUE(workers_.start(1, blocking));
  EXPECT_FALSE(workers_.start(1, blocking));
  EXPECT_TRUE(workers_.start(2, [] {}));
  EXPECT_TRUE(workers_.running(1));
  release.set_value();
  workers_.waitAll();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(workers_.running(1));
  EXPECT_FALSE(workers_.running(2));
  // Once ended, the number may run again.
  EXPECT_TRUE(workers_.start(1, blocking));
  workers_.waitAll();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(TaskWorkersTest, WhateverABodyThrowsIsLoggedAndEndsOnlyThatWorker) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* what;
  };
  std::vector<Case> cases = {
      {"exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  int64_t task = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log text accumulates across cases, so each uses its own number (11, then 12) and cannot
    // match the other's lines.
    ++task;
    ASSERT_TRUE(workers_.start(task, c.body));
    workers_.waitAll();

    EXPECT_FALSE(workers_.running(task));
    EXPECT_THAT(log_.text(), HasSubstr(fmt::format("[deploy] task={} worker fault: {}\n", task,
                                                   c.what)));
    // The same fault is worded "panic" in the diagnostic file but "fault" in the captured log.
    EXPECT_THAT(readText(diagPath_), HasSubstr(fmt::format("[deploy] task={} worker panic: {}\n",
                                                           task, c.what)));
    EXPECT_TRUE(workers_.start(task, [] {}));
    workers_.waitAll();
  }
}

TEST(TaskWorkersPool, RunsAFewAtATimeQueuesSomeAndRefusesTheRest) {
  TaskWorkers pool(2, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0}, runs{0};
  auto body = [&] {
    int now = ++running;
    // Raises most to now unless it is already as high. A failed exchange reloads seen: with most
    // at 1 and now at 2, it retries until 2 is stored or another thread has stored at least 2.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    released.wait();
    --running;
    ++runs;
  };
  std::vector<TaskWorkers::Start> got;
  // Nothing finishes before release, so two running plus three queued fill the pool and id 6 is
  // refused.
  for (int64_t id = 1; id <= 6; ++id) got.push_back(pool.submit(id, body));
  using S = TaskWorkers::Start;
  EXPECT_EQ(got, (std::vector<S>{S::Accepted, S::Accepted, S::Accepted, S::Accepted, S::Accepted,
                                 S::Full}));
  // A held id is reported as Known even though the pool is full.
  EXPECT_EQ(pool.submit(3, body), S::Known);
  release.set_value();
  pool.waitAll();
  EXPECT_EQ(runs.load(), 5);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool.submit(6, body), S::Accepted);
  pool.waitAll();
}

TEST(TaskWorkersPool, StopDropsWaitingTasksAndTellsRunningOnes) {
  TaskWorkers pool(1, 10);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sawStop{false};
  std::atomic<int> runs{0};
  std::promise<void> started;
  ASSERT_TRUE(pool.start(1, [&] {
    ++runs;
    started.set_value();
    released.wait();
    sawStop = taskStopRequested();
  }));
  // Ensures task 1 is running, not queued, when stop() comes; with one worker, ids 2 to 5 must
  // wait behind it.
  started.get_future().wait();
  for (int64_t id = 2; id <= 5; ++id) ASSERT_TRUE(pool.start(id, [&] { ++runs; }));
  pool.stop();
  EXPECT_FALSE(pool.running(3));
  EXPECT_EQ(pool.submit(9, [] {}), TaskWorkers::Start::Stopped);
  release.set_value();
  pool.waitAll();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(sawStop);
  // The stop request seen inside task 1 does not show on the test's own thread.
  EXPECT_FALSE(taskStopRequested());
}

}  // namespace
}  // namespace korvane::agent
