#include "agent/loop_lock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/work_dir.h"
#include "support/fake_clock.h"
#include "support/fake_processes.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::InTempDir;
using testing::readText;
using testing::writeText;

const std::string kWindowRuns =
    "the korvane window of this working directory runs its heartbeat loop "
    "(config/daemon.lock is locked)";
const std::string kDaemonRuns =
    "another korvane daemon is already running in this working directory "
    "(config/daemon.lock is locked)";

std::string noteOf(const char* holder, int pid = ::getpid()) {
  return fmt::format("{} {}\n", holder, pid);
}

TEST(LoopLockTest, TheHolderWritesWhatItIsAndTheRefusedSaysIt) {
  InTempDir cwd;
  for (auto [holder, note, refusal] :
       {std::tuple{LoopHolder::Window, "window", kWindowRuns},
        std::tuple{LoopHolder::Daemon, "daemon", kDaemonRuns}}) {
    SCOPED_TRACE(note);
    auto held = lockHeartbeatLoop(holder);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(readText(kLoopLockFile), noteOf(note));
    for (auto other : {LoopHolder::Window, LoopHolder::Daemon}) {
      auto refused = lockHeartbeatLoop(other);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(platform::isLockHeld(refused.error()));
      EXPECT_EQ(refused.error().has<WindowHoldsLoop>(), holder == LoopHolder::Window);
      EXPECT_EQ(refused.error().text(), refusal);
    }
  }
}

// The lock file is read back as input: only the window's own short note
// names the window; anything else (an older holder's empty file, another
// word, a long text) reads as a daemon.
TEST(LoopLockTest, OnlyTheWindowsShortNoteNamesTheWindow) {
  InTempDir cwd;
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  writeText(kLoopLockFile, "");
  auto held = platform::FileLock::tryAcquire(kLoopLockFile);
  ASSERT_TRUE(held) << held.error().text();
  const struct {
    std::string note;
    const std::string& refusal;
  } cases[] = {
      {noteOf("window"), kWindowRuns},
      {"", kDaemonRuns},
      {noteOf("daemon"), kDaemonRuns},
      {noteOf("windows"), kDaemonRuns},
      {"window " + std::to_string(::getpid()), kDaemonRuns},
      {"window 42 " + std::string(100, 'x') + "\n", kDaemonRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    writeText(kLoopLockFile, c.note);
    auto refused = lockHeartbeatLoop(LoopHolder::Daemon);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.refusal);
  }
}

// The holder writes its note just after taking the lock: one refused in
// between finds the last holder's note, or none, and must not name it. The
// current holder's note comes while the refused one reads again.
TEST(LoopLockTest, TheRefusedNamesTheCurrentHolderNotTheLastOne) {
  constexpr int kGone = 4242;
  const struct {
    const char* name;
    std::string left, current;
    const std::string& refusal;
  } cases[] = {
      {"a window gone, a daemon now", noteOf("window", kGone), noteOf("daemon"), kDaemonRuns},
      {"a daemon gone, the window now", noteOf("daemon", kGone), noteOf("window"), kWindowRuns},
      {"no note yet, the window now", "", noteOf("window"), kWindowRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InTempDir cwd;
    korvane::testing::FakeProcesses table;
    table.states[::getpid()] = platform::ProcessState::Running;
    platform::ScopedProcessApi processes(table);
    writeText(kLoopLockFile, c.left);
    auto held = platform::FileLock::tryAcquire(kLoopLockFile);
    ASSERT_TRUE(held) << held.error().text();
    korvane::testing::FakeClock clock;
    clock.skipPauses();
    auto skip = clock.sleep;
    int pauses = 0;
    clock.sleep = [&](platform::SteadyDuration d) {
      if (++pauses == 1) ASSERT_TRUE(held->write(c.current));
      skip(d);
    };
    auto refused = lockHeartbeatLoop(LoopHolder::Daemon);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.refusal);
  }
}

// Letting the lock go empties the note, so that a holder that goes on (the
// window waiting for its pairing) is never named for the next one.
TEST(LoopLockTest, LettingTheLockGoEmptiesTheNote) {
  InTempDir cwd;
  {
    auto held = lockHeartbeatLoop(LoopHolder::Window);
    ASSERT_TRUE(held) << held.error().text();
    LoopLock moved = std::move(*held);
    EXPECT_EQ(readText(kLoopLockFile), noteOf("window"));
  }
  EXPECT_EQ(readText(kLoopLockFile), "");
  EXPECT_TRUE(lockHeartbeatLoop(LoopHolder::Daemon));
}

// A link, FIFO, folder or socket where the lock file goes is no lock held:
// the one waiting keeps trying, hears the fault once, and takes the lock
// once the obstacle has gone.
TEST(LoopLockTest, AWaitOutlastsAnObstacleWhereTheLockFileGoes) {
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link", [] { fs::create_symlink("elsewhere", kLoopLockFile); }},
      {"FIFO", [] { ASSERT_EQ(::mkfifo(kLoopLockFile, 0600), 0); }},
      {"folder", [] { fs::create_directory(kLoopLockFile); }},
      {"socket",
       [] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strcpy(a.sun_path, kLoopLockFile);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InTempDir cwd;
    fs::create_directory("config");
    c.plant();
    auto first = lockHeartbeatLoop(LoopHolder::Window);
    ASSERT_FALSE(first);
    EXPECT_FALSE(platform::isLockHeld(first.error())) << first.error().text();
    korvane::testing::FakeClock clock;
    int waits = 0;
    clock.wait = [&](const platform::CancelToken& t, platform::SteadyDuration) {
      if (++waits == 3) fs::remove(kLoopLockFile);
      return t.cancelled();
    };
    std::vector<std::string> heard;
    auto lock = waitForHeartbeatLoop(
        platform::CancelToken{}, LoopHolder::Window, first.error(),
        [](const Error&) { return true; },
        [&](const Error& e) { heard.push_back(e.text()); });
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(waits, 3);
    EXPECT_TRUE(heard.empty()) << heard.front();
    EXPECT_EQ(readText(kLoopLockFile), noteOf("window"));
  }
}

// The daemon waits out the window, not another daemon; the stop ends any
// wait.
TEST(LoopLockTest, AWaitEndsOnARefusalItDeclinesAndAtTheStop) {
  InTempDir cwd;
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  auto other = lockHeartbeatLoop(LoopHolder::Daemon);
  ASSERT_TRUE(other);
  auto refused = lockHeartbeatLoop(LoopHolder::Daemon);
  ASSERT_FALSE(refused);
  auto declined = waitForHeartbeatLoop(
      platform::CancelToken{}, LoopHolder::Daemon, refused.error(),
      [](const Error& e) { return e.has<WindowHoldsLoop>(); }, [](const Error&) {});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().text(), kDaemonRuns);

  platform::CancelToken stop;
  stop.cancel();
  auto stopped = waitForHeartbeatLoop(
      stop, LoopHolder::Daemon, refused.error(), [](const Error&) { return true; },
      [](const Error&) {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(platform::isStopped(stopped.error()));
}

}  // namespace
}  // namespace korvane::agent
