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
  InTempDir cwd_;
  CapturedLog log_;
  std::string diagPath_ = (fs::current_path() / "diag.log").string();
  decltype(util::diagLogTargets.override({})) diag_ =
      util::diagLogTargets.override([this] { return std::vector<std::string>{diagPath_}; });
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
    ++task;
    ASSERT_TRUE(workers_.start(task, c.body));
    workers_.waitAll();

    EXPECT_FALSE(workers_.running(task));
    EXPECT_THAT(log_.text(), HasSubstr(fmt::format("[deploy] task={} worker fault: {}\n", task,
                                                   c.what)));
    EXPECT_THAT(readText(diagPath_), HasSubstr(fmt::format("[deploy] task={} worker panic: {}\n",
                                                           task, c.what)));
    EXPECT_TRUE(workers_.start(task, [] {}));
    workers_.waitAll();
  }
}

}  // namespace
}  // namespace korvane::agent
