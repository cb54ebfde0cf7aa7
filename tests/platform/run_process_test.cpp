/*
 * Runs real programs through runProcess and checks what comes back: output, exit code or signal,
 * time-out, stop and start failure. Tests that leave processes behind first call adoptOrphans,
 * have the shell print or write its pids, read them with pidsIn and then ask endsSoon whether they
 * are gone. That order matters, since an orphan can be reaped here only if this process was its
 * subreaper when its parent ended. The last test swaps in a fake runner and checks that the real
 * one is back afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/access_control.h"
#include "platform/cancel.h"
#include "platform/process.h"
#include "support/fake_runner.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvane::platform {
namespace {

using korvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// For runs that are expected to start. A failure is recorded against the test and an empty result
// returned, so the caller goes on without reading a missing value. Tests that expect an error call
// runProcess directly.
RunResult run(RunOptions opts) {
  auto r = runProcess(opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : RunResult{};
}

// Reading stops at the first word that is not a number, so an empty or half-written text gives
// fewer pids. Callers check the count before they use an index.
std::vector<int> pidsIn(const std::string& text) {
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Killed processes take a moment to be torn down after the kill returns.
// Orphans come to us (see adoptOrphans), so an ended one is reaped here.
bool endsSoon(int pid) {
  // A zombie already counts as ended, so this wait can succeed before anything is reaped. The
  // waitpid after it uses WNOHANG and returns at once if the pid is not a child of this process.
  if (!korvane::testing::waitUntil([&] { return !processAlive(pid); }, 5000ms, 10ms)) return false;
  ::waitpid(pid, nullptr, WNOHANG);
  return true;
}

// Grandchildren left behind are re-parented to this process rather than to
// an init that may never reap them.
void adoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

TEST(RunProcess, PassesArgumentsVerbatim) {
  std::vector<std::string> args = {"two words", "it's \"quoted\"", "a;b", "$HOME", "*", ""};
  RunOptions opts;
  // printf gets a backslash and an n, which it turns into a newline itself. It reuses the format
  // for each argument left, so the six arguments give six lines, and the empty one shows up as
  // "[]".
  opts.argv = {"printf", "[%s]\\n"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto r = run(opts);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "[two words]\n[it's \"quoted\"]\n[a;b]\n[$HOME]\n[*]\n[]\n");
}

TEST(RunProcess, RunsInTheWorkingDirectory) {
  TempDir dir;
  auto r = run({.argv = {"/bin/pwd", "-P"}, .workingDir = dir.path()});
  // pwd -P prints the path with symbolic links resolved, so the expected path is resolved the same
  // way in case the temporary folder lies behind a link.
  EXPECT_EQ(r.output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ReportsExitCodeAndSignal) {
  auto exited = run({.argv = {"sh", "-c", "exit 7"}});
  EXPECT_EQ(exited.exitCode, 7);
  EXPECT_FALSE(exited.timedOut);
  auto killed = run({.argv = {"sh", "-c", "kill -TERM $$"}});
  // A run ended by a signal has no exit code of its own: exitCode is -1 and signal tells which one
  // it was.
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(RunProcess, MergesOrSeparatesStandardError) {
  RunOptions opts{.argv = {"sh", "-c", "echo out; echo err >&2"}};
  auto merged = run(opts);
  // The two lines are looked for separately, so the test does not depend on their order in the
  // merged output.
  EXPECT_THAT(merged.output, HasSubstr("out\n"));
  EXPECT_THAT(merged.output, HasSubstr("err\n"));
  EXPECT_EQ(merged.errorOutput, "");
  opts.mergeStderr = false;
  auto split = run(opts);
  EXPECT_EQ(split.output, "out\n");
  EXPECT_EQ(split.errorOutput, "err\n");
}

TEST(RunProcess, KeepsOutputUpToTheCapAndDrainsTheRest) {
  // 300000 bytes are more than a pipe holds by default. head can write them all and exit with 0
  // only if the runner goes on reading after the 1000 bytes it keeps.
  auto r = run({.argv = {"head", "-c", "300000", "/dev/zero"}, .outputCap = 1000});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  // Output of exactly the cap's size is complete and must not be marked as truncated.
  auto small = run({.argv = {"printf", "abc"}, .outputCap = 3});
  EXPECT_EQ(small.output, "abc");
  EXPECT_FALSE(small.truncated);
}

TEST(RunProcess, FeedsStandardInput) {
  EXPECT_EQ(run({.argv = {"cat"}, .input = "hello\n"}).output, "hello\n");
  // Without input the child reads end-of-file at once.
  EXPECT_EQ(run({.argv = {"wc", "-c"}}).output, "0\n");
}

TEST(RunProcess, ChildClosingInputEarlyDoesNotHurtUs) {
  // 8 << 20 is 8 MiB, more than a pipe holds by default, so head is gone while input is still
  // left. Writing to a pipe nobody reads raises SIGPIPE, which by default would end the test
  // program. The run must still report head's own result.
  auto r = run({.argv = {"head", "-c", "1"}, .input = std::string(8 << 20, 'x')});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "x");
}

TEST(RunProcess, TimeOutEndsTheWholeGroup) {
  adoptOrphans();
  // The shell prints its own pid and then that of its background sleep. The wait keeps it running
  // until the time-out, so both processes are alive when the group is killed.
  auto r = run({.argv = {"sh", "-c", "echo $$; sleep 60 & echo $!; wait"}, .timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  auto pids = pidsIn(r.output);
  ASSERT_EQ(pids.size(), 2u) << r.output;
  EXPECT_TRUE(endsSoon(pids[0]));
  EXPECT_TRUE(endsSoon(pids[1]));
}

TEST(RunProcess, BackgroundChildOutlivesANormalExit) {
  adoptOrphans();
  // The child keeps the output pipe open; the runner must still return.
  auto r = run({.argv = {"sh", "-c", "sleep 60 & echo $!"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  auto pids = pidsIn(r.output);
  ASSERT_EQ(pids.size(), 1u) << r.output;
  EXPECT_TRUE(processAlive(pids[0]));
  ::kill(pids[0], SIGKILL);
  EXPECT_TRUE(endsSoon(pids[0]));
}

TEST(RunProcess, EndGroupAtExitEndsWhatTheProgramLeftRunning) {
  adoptOrphans();
  // The same script as in the test before, but with endGroupAtExit the sleep must be gone although
  // the shell itself ended normally.
  auto r = run({.argv = {"sh", "-c", "sleep 60 & echo $!"}, .endGroupAtExit = true});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  auto pids = pidsIn(r.output);
  ASSERT_EQ(pids.size(), 1u) << r.output;
  EXPECT_TRUE(endsSoon(pids[0]));
}

TEST(RunProcess, TheThreadsStopEndsTheWholeGroupAndFailsTheRun) {
  adoptOrphans();
  TempDir dir;
  const std::string pidFile = dir.file("pids");
  CancelToken stop;
  // The stop is fired once both pids are in the file, so it hits a run that is well under way. If
  // they do not appear within 10 seconds, it is fired all the same, and the run does not have to
  // sit out the sleep.
  std::thread stopper([&] {
    korvane::testing::waitUntil(
        [&] { return pidsIn(korvane::testing::readAll(pidFile)).size() == 2; }, 10s, 10ms);
    stop.cancel();
  });
  // The lambda keeps the ScopedThreadStop around this one run. The scope must be set on the thread
  // that calls runProcess, not on the one that cancels.
  auto r = [&] {
    ScopedThreadStop scope(stop);
    return runProcess({.argv = {"sh", "-c", "sleep 20 & echo $$ $! >" + pidFile + "; wait"}});
  }();
  stopper.join();
  // A stopped run is an error and not a result with a signal, unlike a timed-out one. The pids
  // therefore come from the file, as there is no output to read them from.
  ASSERT_FALSE(r) << r->output;
  EXPECT_TRUE(isStopped(r.error())) << r.error().text();
  auto pids = pidsIn(korvane::testing::readAll(pidFile));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(endsSoon(pids[0]));
  EXPECT_TRUE(endsSoon(pids[1]));
}

TEST(RunProcess, AStopThatFiredStartsNothingOnItsThreadAlone) {
  TempDir dir;
  const RunOptions touch{.argv = {"touch", dir.file("ran")}};
  CancelToken stop;
  stop.cancel();
  ScopedThreadStop scope(stop);
  // The token has fired before the run begins, so the program must not start at all. The missing
  // file proves it.
  auto r = runProcess(touch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isStopped(r.error())) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
  // The scope belongs to the thread that set it up. The same options run normally on another
  // thread while the scope is still in place here.
  std::thread other([&] { EXPECT_EQ(run(touch).exitCode, 0); });
  other.join();
  EXPECT_TRUE(std::filesystem::exists(dir.file("ran")));
}

TEST(RunProcess, ReplacesTheEnvironment) {
  // env is named by its full path because the new environment has no PATH. Its output must be the
  // one given variable, with nothing inherited.
  auto r = run({.argv = {"/usr/bin/env"}, .environment = std::vector<std::string>{"ONLY=1"}});
  EXPECT_EQ(r.output, "ONLY=1\n");
}

TEST(RunProcess, StartFailuresAreErrors) {
  TempDir dir;
  // In order: no program named, a path that does not exist, a name not found on the search path,
  // and a working folder that does not exist. The last one names a program that other tests here
  // run, so its failure comes from the folder.
  const std::vector<RunOptions> cases = {
      {.argv = {}},
      {.argv = {"/nonexistent/korvane-prog"}},
      {.argv = {"korvane-no-such-program"}},
      {.argv = {"sh", "-c", "true"}, .workingDir = dir.file("absent")},
  };
  for (const auto& c : cases) {
    auto r = runProcess(c);
    EXPECT_FALSE(r) << (c.argv.empty() ? "(none)" : c.argv[0]);
  }
}

// Opens the file now, so the descriptor stays with this very file even if its name is later given
// to another one. The result of open is not checked here; a descriptor below 0 means it failed.
ProgramFile checked(const std::string& path, bool script = false) {
  return std::make_shared<const CheckedProgram>(
      CheckedProgram{Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, script});
}

// A checked binary runs through its descriptor: the file that was opened,
// whatever its name leads to by then; argv[0] only names it, and nothing of
// the descriptor stays open in the program.
TEST(RunProcess, ACheckedBinaryRunsTheFileOpenedAndLeavesNoDescriptorOfItOpen) {
  TempDir dir;
  const std::string prog = dir.file("prog");
  std::filesystem::copy_file("/bin/ls", prog);
  std::filesystem::copy_file("/bin/true", dir.file("other"));
  ProgramFile ls = checked(prog);
  ASSERT_GE(ls->file.get(), 0);
  // The name now leads to the copy of true, which prints nothing. The listing below can therefore
  // come only from the ls that was opened before the rename.
  std::filesystem::rename(dir.file("other"), prog);
  auto r = run({.argv = {"/no/such/program", "-l", "/proc/self/fd"}, .programFile = ls});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.output, HasSubstr("/proc/"));  // ls's own listing of the folder
  // A descriptor left open in ls would show up in its listing of /proc/self/fd as a link to this
  // path. The replaced file's link has " (deleted)" after the path, which still contains it.
  EXPECT_THAT(r.output, Not(HasSubstr(prog))) << r.output;
  // The descriptor stays closed to exec in this process.
  EXPECT_EQ(::fcntl(ls->file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// A checked script runs by its path, so it sees its own name, and a wrapper
// finds what lies beside it.
TEST(RunProcess, ACheckedScriptRunsByItsPath) {
  TempDir dir;
  dir.write("real", "#!/bin/sh\necho real \"$@\"\n", 0755);
  // The wrapper prints the name it was started by and then looks for "real" in the folder of that
  // name. Run through a descriptor path, it would print another name and look in another folder.
  std::string wrapper = dir.write("wrapper", "#!/bin/sh\necho \"$0\"\nexec \"$(dirname \"$0\")/real\" \"$@\"\n", 0755);
  auto r = run({.argv = {wrapper, "a b"}, .programFile = checked(wrapper, true)});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, wrapper + "\nreal a b\n");
}

// The kernel sends the run SIGKILL when the process that started it dies,
// whatever ends it.
TEST(RunProcess, ARunEndsWhenTheProcessThatStartedItIsKilled) {
  adoptOrphans();
  TempDir dir;
  const std::string pidFile = dir.file("pid");
  // The forked child stands in for the process that starts the run, so it can be killed without
  // ending the test. The shell writes its pid under a ".part" name and renames it, so the file is
  // complete as soon as it exists. It then becomes sleep by exec, which keeps the pid.
  pid_t agent = ::fork();
  if (agent == 0) {
    (void)runProcess({.argv = {"sh", "-c", "echo $$ >" + pidFile + ".part && mv " + pidFile +
                                               ".part " + pidFile + " && exec sleep 60"}});
    ::_exit(0);
  }
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(korvane::testing::waitUntil(
      [&] { return pidsIn(korvane::testing::readAll(pidFile)).size() == 1; }, 10s, 10ms));
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  int run = pidsIn(korvane::testing::readAll(pidFile))[0];
  bool ended = endsSoon(run);
  // Should the run have survived, it is killed here so that no sleep is left behind. The verdict
  // was taken before, so this cannot turn a failure into a pass.
  if (!ended) ::kill(run, SIGKILL), endsSoon(run);
  EXPECT_TRUE(ended);
}

TEST(RunProcess, GoesThroughTheRunnerInPlaceAndBackToTheRealOneAfter) {
  {
    // The fake takes the place of the real runner until the end of this block. A program that does
    // not exist gives a result inside it and an error again after it.
    korvane::testing::FakeRunner fake([](const RunOptions&) -> Result<RunResult> {
      return RunResult{.exitCode = 3, .output = "faked"};
    });
    auto r = runProcess({.argv = {"/no/such/program", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->output, "faked");
    ASSERT_EQ(fake.runs().size(), 1u);
    EXPECT_THAT(fake.runs()[0].argv, ::testing::ElementsAre("/no/such/program", "x"));
  }
  EXPECT_FALSE(runProcess({.argv = {"/no/such/program"}}));
  EXPECT_EQ(run({.argv = {"echo", "real"}}).output, "real\n");
}

}  // namespace
}  // namespace korvane::platform
