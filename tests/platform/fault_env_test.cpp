/*
 * Checks the fault injector that other tests rely on: which calls fail, how calls are counted, and
 * that the default environment is back once the scope ends. Calls that are not chosen to fail go
 * through to real files.
 */
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using platform::env;
using platform::ScopedEnv;

TEST(FaultEnv, FailsChosenCallsAndCountsAll) {
  TempDir dir;
  FaultEnv faults;
  // One call is let through and then one fails, so of three calls only the second gives EPERM.
  // Calls that fail are counted as calls too.
  faults.arm(FaultOp::Chmod, {.error = EPERM, .afterCalls = 1, .times = 1});
  ScopedEnv scoped(faults);
  EXPECT_EQ(&env(), &faults);
  auto path = dir.write("f", "x");
  EXPECT_TRUE(env().chmod(path, 0600));
  auto second = env().chmod(path, 0600);
  ASSERT_FALSE(second);
  EXPECT_EQ(platform::sysCode(second.error()), EPERM);
  EXPECT_TRUE(env().chmod(path, 0600));
  EXPECT_EQ(faults.calls(FaultOp::Chmod), 3);
  EXPECT_EQ(faults.failures(FaultOp::Chmod), 1);
}

TEST(FaultEnv, FileOperationsAndPathFilter) {
  TempDir dir;
  FaultEnv faults;
  faults.arm(FaultOp::Sync, {.error = EIO, .pathContains = ".ssl-stage-"});
  // Without a path filter this applies to every file, while the sync fault above hits only the
  // staged one.
  faults.arm(FaultOp::Close, {.error = ENOSPC});
  ScopedEnv scoped(faults);
  auto plain = env().createExclusive(dir.file("plain"), 0600);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->sync());
  auto staged = env().createExclusive(dir.file(".ssl-stage-1"), 0600);
  ASSERT_TRUE(staged);
  ASSERT_TRUE((*staged)->append("data"));
  EXPECT_EQ(platform::sysCode((*staged)->sync().error()), EIO);
  EXPECT_EQ(platform::sysCode((*staged)->close().error()), ENOSPC);
  EXPECT_EQ(env().readFile(dir.file(".ssl-stage-1"), 10).value(), "data");
  // Needed before the last close, which would otherwise fail with ENOSPC as well.
  faults.disarmAll();
  EXPECT_TRUE((*plain)->close());
}

TEST(FaultEnv, RestoresTheRealEnvironment) {
  {
    FaultEnv faults;
    ScopedEnv scoped(faults);
  }
  EXPECT_EQ(&env(), &platform::defaultEnv());
}

}  // namespace
}  // namespace korvane::testing
