/*
 * Checks the process queries against the real system and against a fake process table. A test with
 * a fake fills the table and then puts a ScopedProcessApi over it, and the same free functions
 * answer from the table. Tests on the real system fork or spawn a child and wait for it
 * themselves, because an ended child stays a zombie until it is reaped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/access_control.h"
#include "platform/process.h"
#include "platform/security.h"
#include "support/fake_processes.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::FakeProcesses;
using korvane::testing::TempDir;
using korvane::testing::spawnFakeNginx;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A child that has been waited for: its pid names no process any more.
int endedPid() {
  pid_t pid = ::fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the stream
  // buffers it copied from the test program.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(ProcessAlive, RealProcesses) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_TRUE(processAlive(static_cast<int>(::getpid())));
  EXPECT_FALSE(processAlive(endedPid()));
}

TEST(ProcessAlive, ZombieHasEnded) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Wait until it has exited without reaping it.
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so it is still a zombie when processAlive looks at it. The
  // waitpid below then reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processAlive(pid));
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessAlive, DoubtCountsAsRunning) {
  FakeProcesses procs;
  procs.states = {{100, ProcessState::Running},
                  {101, ProcessState::AccessDenied},
                  {102, ProcessState::Ended}};
  ScopedProcessApi scoped(procs);
  EXPECT_TRUE(processAlive(100));
  EXPECT_TRUE(processAlive(101));
  EXPECT_FALSE(processAlive(102));
  // 103 is not in the table at all and reads as ended, unlike 101, whose state could not be read
  // and which counts as running.
  EXPECT_FALSE(processAlive(103));
  EXPECT_FALSE(processAlive(0));
}

// The name is compared without regard to case, so pid 8 counts, while "nginx.exe" (pid 12) does
// not. Pid 9 matches but has no path or owner and adds nothing to either list. Paths may repeat
// (pids 7 and 8), but the owner of pids 8 and 11 is listed once.
TEST(NginxProcesses, ListedInSnapshotOrderAndSidsOnce) {
  FakeProcesses procs;
  procs.table = {
      {5, "bash", "/bin/bash", "S-1-22-1-0"},
      {7, "nginx", "/usr/sbin/nginx", "S-1-22-1-0"},
      {8, "Nginx", "/usr/sbin/nginx", "S-1-22-1-33"},
      {9, "nginx", std::nullopt, std::nullopt},
      {11, "nginx", "/opt/nginx/sbin/nginx", "S-1-22-1-33"},
      {12, "nginx.exe", "/x/nginx.exe", "S-1-22-1-44"},
  };
  ScopedProcessApi scoped(procs);
  EXPECT_THAT(runningNginxExecutables(),
              ElementsAre("/usr/sbin/nginx", "/usr/sbin/nginx", "/opt/nginx/sbin/nginx"));
  EXPECT_THAT(nginxProcessOwnerSIDs(), ElementsAre("S-1-22-1-0", "S-1-22-1-33"));
  EXPECT_EQ(processImagePath(9), "");
  EXPECT_EQ(processOwnerSID(9), "");
  EXPECT_EQ(processOwnerSID(8), "S-1-22-1-33");
}

TEST(NginxProcesses, NoSnapshotNoEntries) {
  FakeProcesses procs;
  procs.snapshotFails = true;
  // The row would match, so the empty lists below come from the failed snapshot and not from an
  // empty table.
  procs.table = {{7, "nginx", "/usr/sbin/nginx", "S-1-22-1-0"}};
  ScopedProcessApi scoped(procs);
  EXPECT_THAT(runningNginxExecutables(), IsEmpty());
  EXPECT_THAT(nginxProcessOwnerSIDs(), IsEmpty());
}

TEST(NginxProcesses, RealProcessNamedNginxIsFound) {
  TempDir dir;
  auto exe = dir.file("nginx");
  pid_t pid = spawnFakeNginx(exe);
  ASSERT_GT(pid, 0);

  EXPECT_THAT(defaultProcesses().snapshot().value(), Contains(::testing::Field(
                                                         &ProcessEntry::pid, pid)));
  EXPECT_THAT(runningNginxExecutables(), Contains(exe));
  EXPECT_THAT(nginxProcessOwnerSIDs(), Contains(sidForUid(::getuid())));
  EXPECT_EQ(processImagePath(pid), exe);
  EXPECT_EQ(processOwnerSID(pid), sidForUid(::getuid()));
  EXPECT_TRUE(processAlive(pid));

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_THAT(runningNginxExecutables(), Not(Contains(exe)));
  EXPECT_EQ(processImagePath(pid), "");
  EXPECT_FALSE(processAlive(pid));
}

TEST(NginxProcesses, ImageOfReplacedExecutableKeepsItsPath) {
  TempDir dir;
  auto exe = dir.file("nginx");
  pid_t pid = spawnFakeNginx(exe);
  ASSERT_GT(pid, 0);
  // Linux adds " (deleted)" to the exe link in /proc once the file is gone. The path expected here
  // is the plain one, without that ending.
  std::filesystem::remove(exe);
  EXPECT_EQ(processImagePath(pid), exe);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace korvane::platform
