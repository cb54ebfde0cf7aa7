/*
 * Checks that a diagnostic entry reaches three log files, that trouble with one file does not keep
 * it from the others, and that full logs move aside so disk use stays bounded. The fixture points
 * the home and temporary directories into a temporary tree and replaces the path beside the
 * program, and the tests then read the files back. Where a log cannot be rotated, standard error
 * is captured too, since the notice goes there. The last tests cover panic entries and the text of
 * stack frames.
 */
#include "support/fake_clock.h"
#include "util/diag_log.h"
#include "util/log_rotation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/system.h"
#include "util/output.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"

namespace korvane::util {
namespace {

using testing::readAll;

// Standard error into a writer for a scope.
class ScopedStderr {
 public:
  // Installing the new writer hands back the old one, which the destructor puts back; nested
  // scopes therefore unwind correctly.
  explicit ScopedStderr(std::shared_ptr<Writer> w) : saved_(setStderrWriter(std::move(w))) {}
  ~ScopedStderr() { setStderrWriter(std::move(saved_)); }
  ScopedStderr(const ScopedStderr&) = delete;
  ScopedStderr& operator=(const ScopedStderr&) = delete;

 private:
  std::shared_ptr<Writer> saved_;
};

// The newline that ends the text adds no empty last line, so the result's size is the number of
// entries when each fits on one line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// HOME and TMPDIR inside a temporary directory; the file beside the program
// goes to that directory too, so nothing outside it is touched.
class DiagLogTest : public ::testing::Test {
 protected:
  // The time zone is fixed because stamps are compared as text, and the mask because file modes
  // are compared.
  DiagLogTest()
      : home_("HOME", tmp_.file("home")),
        tmpdir_("TMPDIR", tmp_.file("tmp")),
        tz_("TZ", "UTC"),
        umask_(022),
        targets_(diagLogTargets.override([this] {
          // Runs whenever the targets are asked for, so the paths follow the environment of that
          // moment. Only the first one, beside the test program, has to be replaced.
          auto paths = diagLogPaths();
          paths.front() = exeLog();
          return paths;
        })) {}

  std::string exeLog() const { return tmp_.file("bin/diag.log"); }
  std::string agentLog() const { return tmp_.file("home/.korvane/logs/agent.log"); }
  std::string crashLog() const { return tmp_.file("tmp/korvane-crash.log"); }
  std::vector<std::string> allLogs() const { return {exeLog(), agentLog(), crashLog()}; }

  // The order of these members matters: tmp_ comes first because the initializers after it build
  // paths from it, and targets_ comes last so that its override ends before the environment is
  // restored.
  testing::TempDir tmp_;
  testing::ScopedEnvVar home_, tmpdir_, tz_;
  testing::ScopedUmask umask_;
  platform::Hook<std::vector<std::string>()>::Override targets_;
};

// Calls diagLogPaths itself and not the hook, so the first path is the one beside the test
// program.
TEST_F(DiagLogTest, PathsFollowProgramHomeAndTemporaryDirectory) {
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe.has_value());
  std::vector<std::string> want = {std::filesystem::path(*exe).parent_path().string() + "/diag.log",
                                   agentLog(), crashLog()};
  EXPECT_EQ(diagLogPaths(), want);
}

TEST_F(DiagLogTest, EntryReachesAllThreeFiles) {
  korvane::testing::FakeClock clock([] { return testing::fixedTime(); });
  DiagLog("[main] started, version={} args={}", "1.0", 3);
  DiagLog("two\nlines");
  // A newline inside an entry is written as it is, and the second line gets no stamp of its own.
  const std::string want =
      "[2026-12-17 06:01:02.345] [main] started, version=1.0 args=3\n"
      "[2026-12-17 06:01:02.345] two\nlines\n";
  for (const auto& path : allLogs()) {
    EXPECT_EQ(readAll(path), want) << path;
    // The mode holds for a mask of 022, which the fixture sets.
    EXPECT_EQ(testing::modeOf(path), 0644u) << path;
  }
  EXPECT_EQ(testing::modeOf(tmp_.file("home/.korvane/logs")), 0755u);
  // The data directory also holds the local store's private keys.
  EXPECT_EQ(testing::modeOf(tmp_.file("home/.korvane")), 0700u);
}

TEST_F(DiagLogTest, AppendsToExistingFiles) {
  std::filesystem::create_directories(tmp_.file("tmp"));
  testing::writeAll(crashLog(), "earlier\n");
  DiagLog("later");
  auto got = lines(readAll(crashLog()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier");
  // The clock is not pinned here, so just the end of the stamp is matched.
  EXPECT_TRUE(got[1].ends_with("] later")) << got[1];
}

// The link's target must not gain the line, and the link itself must stay. The other two logs
// still get the entry, so refusing one file does not end the call.
TEST_F(DiagLogTest, PlantedLinkAtCrashLogIsNotFollowed) {
  std::filesystem::create_directories(tmp_.file("tmp"));
  const std::string victim = tmp_.file("victim");
  testing::writeAll(victim, "keep\n");
  std::filesystem::create_symlink(victim, crashLog());

  DiagLog("entry");

  EXPECT_EQ(readAll(victim), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(crashLog()));
  EXPECT_NE(readAll(exeLog()).find("] entry\n"), std::string::npos);
  EXPECT_NE(readAll(agentLog()).find("] entry\n"), std::string::npos);
}

TEST_F(DiagLogTest, PlantedFifoAtCrashLogIsLeftAlone) {
  std::filesystem::create_directories(tmp_.file("tmp"));
  // Nothing reads from this pipe, so a plain open for writing would block.
  ASSERT_EQ(::mkfifo(crashLog().c_str(), 0666), 0);

  DiagLog("entry");  // an open that waits for a reader would never return

  EXPECT_TRUE(std::filesystem::is_fifo(crashLog()));
  EXPECT_NE(readAll(exeLog()).find("] entry\n"), std::string::npos);
  EXPECT_NE(readAll(agentLog()).find("] entry\n"), std::string::npos);
}

// Where the kernel allows hard links to others' files, one at the log's name
// would pass the agent's lines to that file.
TEST_F(DiagLogTest, HardLinkAtCrashLogIsLeftAlone) {
  std::filesystem::create_directories(tmp_.file("tmp"));
  const std::string victim = tmp_.file("victim");
  testing::writeAll(victim, "keep\n");
  // A hard link is a regular file to every type check, so unlike a symbolic link it shows only in
  // the link count.
  std::filesystem::create_hard_link(victim, crashLog());

  DiagLog("entry");

  EXPECT_EQ(readAll(victim), "keep\n");
  EXPECT_NE(readAll(exeLog()).find("] entry\n"), std::string::npos);
  EXPECT_NE(readAll(agentLog()).find("] entry\n"), std::string::npos);
}

TEST_F(DiagLogTest, CrashLogOfAnotherAccountIsLeftAlone) {
  // Only root may give a file to another account. Root could also write to it regardless of its
  // mode, so the file is left alone because of its owner and not for want of permission.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::filesystem::create_directories(tmp_.file("tmp"));
  testing::writeAll(crashLog(), "theirs\n");
  ASSERT_EQ(::chown(crashLog().c_str(), 65534, 65534), 0);

  DiagLog("entry");

  EXPECT_EQ(readAll(crashLog()), "theirs\n");
  EXPECT_NE(readAll(exeLog()).find("] entry\n"), std::string::npos);
  EXPECT_NE(readAll(agentLog()).find("] entry\n"), std::string::npos);
}

TEST_F(DiagLogTest, UnusableFileIsSkippedOthersWritten) {
  // A regular file where the log directory should be.
  std::filesystem::create_directories(tmp_.file("home"));
  // The log directory cannot be created below a regular file, so agent.log cannot be opened.
  testing::writeAll(tmp_.file("home/.korvane"), "not a directory");

  DiagLog("still logged");

  EXPECT_EQ(readAll(tmp_.file("home/.korvane")), "not a directory");
  EXPECT_NE(readAll(exeLog()).find("] still logged\n"), std::string::npos);
  EXPECT_NE(readAll(crashLog()).find("] still logged\n"), std::string::npos);
}

// Eight threads write 100 long entries each, and a line must match the pattern from end to end, so
// a split entry fails. The 800 lines have to fit under kLogFileCap, since a rotation would move
// some of them to the other file and the count would fall short. The pattern takes one digit for
// the thread, which limits kThreads to ten.
TEST_F(DiagLogTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8, kEntries = 100;
  const std::string pad(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kEntries; ++i) DiagLog("thread {} entry {} {}", t, i, pad);
    });
  for (auto& th : threads) th.join();

  const std::regex form(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] thread (\d) entry (\d+) x{300})");
  for (const auto& path : allLogs()) {
    auto got = lines(readAll(path));
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEntries)) << path;
    std::set<std::string> seen;
    for (const auto& l : got) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, form)) << path << ": " << l;
      seen.insert(m[1].str() + "/" + m[2].str());
    }
    // As the count is already right, a set of the same size means that no entry is doubled and
    // none is missing.
    EXPECT_EQ(seen.size(), got.size()) << path;
  }
}

TEST_F(DiagLogTest, FullLogMovesToItsEarlierGeneration) {
  for (const auto& path : allLogs()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Ten bytes of room are too few: the stamp and its space alone take 26. The old content must
    // therefore move aside whole before the entry is written.
    testing::writeAll(path, std::string(kLogFileCap - 10, 'o'));
  }
  DiagLog("fresh entry");
  for (const auto& path : allLogs()) {
    auto got = lines(readAll(path));
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_TRUE(got[0].ends_with("] fresh entry")) << path;
    EXPECT_EQ(readAll(rotatedLogName(path)), std::string(kLogFileCap - 10, 'o')) << path;
  }
}

// An entry is a little longer than an eighth of the cap, so at most seven fit in one file and 40
// force several rotations. The newest must be in the current file and the oldest must not.
TEST_F(DiagLogTest, ManyStartsKeepEveryLogWithinTwoFiles) {
  const std::string pad(kLogFileCap / 8, 'x');
  for (int i = 0; i < 40; ++i) DiagLog("start {} {}", i, pad);  // five caps' worth
  for (const auto& path : allLogs()) {
    EXPECT_LE(std::filesystem::file_size(path), kLogFileCap) << path;
    EXPECT_LE(std::filesystem::file_size(rotatedLogName(path)), kLogFileCap) << path;
    EXPECT_NE(readAll(path).find("] start 39 "), std::string::npos) << path;
    EXPECT_EQ(readAll(path).find("] start 0 "), std::string::npos) << path;
  }
  // Counts the directory's entries: the log and a single earlier generation, however often it
  // rotated.
  const auto names = std::distance(std::filesystem::directory_iterator(tmp_.file("tmp")),
                                   std::filesystem::directory_iterator());
  EXPECT_EQ(names, 2);
}

TEST_F(DiagLogTest, PlantedLinkAtEarlierGenerationIsReplacedNotFollowed) {
  std::filesystem::create_directories(tmp_.file("tmp"));
  const std::string victim = tmp_.file("victim");
  testing::writeAll(victim, "keep\n");
  std::filesystem::create_symlink(victim, rotatedLogName(crashLog()));
  // A log exactly at the cap has no room left, so the next entry forces the move onto the link's
  // name.
  testing::writeAll(crashLog(), std::string(kLogFileCap, 'o'));

  DiagLog("entry");

  EXPECT_EQ(readAll(victim), "keep\n");
  // The move replaces the link itself. Had it been followed, the full log would have landed in the
  // victim.
  EXPECT_FALSE(std::filesystem::is_symlink(rotatedLogName(crashLog())));
  EXPECT_EQ(std::filesystem::file_size(rotatedLogName(crashLog())), kLogFileCap);
  EXPECT_TRUE(readAll(crashLog()).ends_with("] entry\n"));
}

// A directory planted at the earlier generation's name keeps the log from
// moving aside: it starts afresh within the cap, and says so once.
TEST_F(DiagLogTest, FullLogThatCannotMoveStartsAfreshAndSaysSoOnce) {
  std::filesystem::create_directories(rotatedLogName(crashLog()));  // in the way
  auto err = std::make_shared<StringWriter>();
  ScopedStderr captured(err);

  // The log is filled again before the second entry, so the same obstacle is met twice while the
  // notice may appear only once.
  for (const char* entry : {"first", "second"}) {
    testing::writeAll(crashLog(), std::string(kLogFileCap, 'o'));
    DiagLog("{}", entry);
    auto got = lines(readAll(crashLog()));
    ASSERT_EQ(got.size(), 1u) << entry;
    EXPECT_TRUE(got[0].ends_with(std::string("] ") + entry)) << got[0];
  }

  EXPECT_TRUE(std::filesystem::is_directory(rotatedLogName(crashLog())));
  auto said = lines(err->text());
  ASSERT_EQ(said.size(), 1u) << err->text();
  EXPECT_THAT(said[0], ::testing::StartsWith("log " + crashLog() + " starts afresh: "));
}

// Neither moved aside nor removed (an append-only file): the file is kept,
// the entry left out, and standard error says just that.
TEST_F(DiagLogTest, FullLogThatCannotMoveNorGoIsKeptAndSaysTheEntryIsLeftOut) {
  std::filesystem::create_directories(rotatedLogName(crashLog()));  // in the way
  const std::string full(kLogFileCap, 'o');
  testing::writeAll(crashLog(), full);
  testing::FaultEnv faults;
  // With the directory blocking the move, this failing removal closes the second way out. The
  // match on the path leaves removals of the other logs alone.
  faults.arm(testing::FaultOp::RemoveFile, {.error = EPERM, .pathContains = crashLog()});
  platform::ScopedEnv scoped(faults);
  auto err = std::make_shared<StringWriter>();
  ScopedStderr captured(err);

  DiagLog("dropped");

  EXPECT_EQ(readAll(crashLog()), full);
  // Just the blocked log loses the entry.
  EXPECT_TRUE(readAll(agentLog()).ends_with("] dropped\n"));
  auto said = lines(err->text());
  ASSERT_EQ(said.size(), 1u) << err->text();
  EXPECT_THAT(said[0], ::testing::StartsWith("log " + crashLog() +
                                             " is full and kept as it is, its new entries left "
                                             "out: cannot move it aside ("));
  EXPECT_THAT(said[0], ::testing::HasSubstr(") nor remove it ("));
  // The two outcomes must not be mixed up: nothing started afresh, as the old content is still
  // there.
  EXPECT_THAT(said[0], ::testing::Not(::testing::HasSubstr("afresh")));
}

// A log that once started afresh and later can be neither moved nor removed
// still says that its entries are now left out.
TEST_F(DiagLogTest, AKeptFullLogIsToldAfterTheSameLogStartedAfresh) {
  // Runs both outcomes in turn on one log, so the first notice must not silence the second, which
  // is of another kind.
  std::filesystem::create_directories(rotatedLogName(crashLog()));  // in the way
  const std::string full(kLogFileCap, 'o');
  auto err = std::make_shared<StringWriter>();
  ScopedStderr captured(err);
  testing::writeAll(crashLog(), full);
  DiagLog("first");
  ASSERT_EQ(lines(err->text()).size(), 1u) << err->text();
  EXPECT_THAT(err->text(), ::testing::HasSubstr("starts afresh"));

  testing::writeAll(crashLog(), full);
  // Armed only now, since the first entry needed the removal to work in order to start afresh.
  testing::FaultEnv faults;
  faults.arm(testing::FaultOp::RemoveFile, {.error = EPERM, .pathContains = crashLog()});
  platform::ScopedEnv scoped(faults);
  DiagLog("dropped");

  EXPECT_EQ(readAll(crashLog()), full);
  auto said = lines(err->text());
  ASSERT_EQ(said.size(), 2u) << err->text();
  EXPECT_THAT(said[1], ::testing::StartsWith("log " + crashLog() + " is full and kept as it is"));
}

TEST_F(DiagLogTest, PanicEntryCarriesTagValueAndStack) {
  DiagLogPanic("[gui]", "boom");
  auto got = lines(readAll(crashLog()));
  // One line for the panic itself and at least two frames.
  ASSERT_GE(got.size(), 3u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(\[[-0-9: .]+\] \[gui\] panic: boom)")))
      << got[0];
  // At least the caller's frame and the frames below it.
  EXPECT_FALSE(got[1].empty());
}

// The bracketed address ends up on every line, whether or not a symbol name was found for it.
TEST(CurrentStack, OneFrameALine) {
  auto frames = lines(currentStack());
  ASSERT_GE(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_NE(f.find("[0x"), std::string::npos) << f;
}

// Only the name between the parenthesis and the plus sign is replaced. In
// _ZN7korvane4util8DiagLogPEv the numbers are name lengths, 7, 4 and 8, and the final v means no
// parameters, giving korvane::util::DiagLogP(). The frame comes back unchanged when there is no
// name, when it is a plain C name, when it starts like a mangled one but cannot be decoded, or
// when there is no parenthesis at all.
TEST(DemangleFrame, MangledNamesBecomeReadable) {
  struct Case {
    std::string frame, want;
  };
  const std::vector<Case> cases = {
      {"./korvane(_ZN7korvane4util8DiagLogPEv+0x1c) [0x55]",
       "./korvane(korvane::util::DiagLogP()+0x1c) [0x55]"},
      {"./korvane(+0x2d109) [0x55]", "./korvane(+0x2d109) [0x55]"},
      {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f]",
       "/lib/libc.so.6(__libc_start_main+0x85) [0x7f]"},
      {"./korvane(_Zbroken+0x1) [0x55]", "./korvane(_Zbroken+0x1) [0x55]"},
      {"[0x55]", "[0x55]"},
  };
  for (const auto& c : cases) EXPECT_EQ(demangleFrame(c.frame), c.want);
}

}  // namespace
}  // namespace korvane::util
