#include "agent/loop_lock.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/work_dir.h"

namespace korvane::agent {
namespace {

using testing::InTempDir;
using testing::readText;
using testing::writeText;

const std::string kWindowRuns =
    "the korvane window of this working directory runs its heartbeat loop "
    "(config/daemon.lock is locked)";
const std::string kDaemonRuns =
    "another korvane daemon is already running in this working directory "
    "(config/daemon.lock is locked)";

TEST(LoopLockTest, TheHolderWritesWhatItIsAndTheRefusedSaysIt) {
  InTempDir cwd;
  for (auto [holder, note, refusal] :
       {std::tuple{LoopHolder::Window, "window", kWindowRuns},
        std::tuple{LoopHolder::Daemon, "daemon", kDaemonRuns}}) {
    SCOPED_TRACE(note);
    auto held = lockHeartbeatLoop(holder);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(readText(kLoopLockFile), fmt::format("{} {}\n", note, ::getpid()));
    for (auto other : {LoopHolder::Window, LoopHolder::Daemon}) {
      auto refused = lockHeartbeatLoop(other);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(platform::isLockHeld(refused.error()));
      EXPECT_EQ(refused.error().text(), refusal);
    }
  }
}

// The lock file is read back as input: only the window's own short note
// names the window; anything else (an older holder's empty file, another
// word, a long text) reads as a daemon.
TEST(LoopLockTest, OnlyTheWindowsShortNoteNamesTheWindow) {
  InTempDir cwd;
  writeText(kLoopLockFile, "");
  auto held = platform::FileLock::tryAcquire(kLoopLockFile);
  ASSERT_TRUE(held) << held.error().text();
  const struct {
    std::string note;
    const std::string& refusal;
  } cases[] = {
      {"window 42\n", kWindowRuns},
      {"", kDaemonRuns},
      {"daemon 42\n", kDaemonRuns},
      {"windows 42\n", kDaemonRuns},
      {"window 42 " + std::string(100, 'x'), kDaemonRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    writeText(kLoopLockFile, c.note);
    auto refused = lockHeartbeatLoop(LoopHolder::Daemon);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.refusal);
  }
}

}  // namespace
}  // namespace korvane::agent
