/*
 * Checks console attachment, console release and directory creation through what they return,
 * print and log. The console tests replace the platform calls with lambdas that play back a table
 * row and record what was asked, so no real console is needed. Their overrides last only for the
 * scope that holds them. The directory tests work on real files below a temporary directory and
 * capture standard output, where failures are reported.
 */
#include "util/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "support/file_helpers.h"
#include "support/temp_dir.h"
#include "util/diag_log.h"
#include "util/output.h"

namespace korvane::util {
namespace {

using platform::AttachOutcome;

// One row: what the faked platform answers, followed by what AttachParentConsole must report.
// Streams are given as descriptors 0 to 2 on the way in and as names on the way out.
struct AttachCase {
  const char* name;
  AttachOutcome outcome;
  std::set<int> redirected;
  std::set<int> reopenFails;
  bool attached;
  // Compared as a list, so the order stdin, stdout, stderr counts too.
  std::vector<std::string> rebound;
  std::string error;     // empty: none
  std::string diagLine;  // what the diagnostic log should hold, "" for nothing

  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
  // raw bytes.
  friend void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }
};

// The log goes to a temporary file, which lets the test read what was logged. tmp_ must stay
// declared before diag_, whose lambda uses it and which is destroyed first.
class AttachTest : public ::testing::TestWithParam<AttachCase> {
 protected:
  testing::TempDir tmp_;
  platform::Hook<std::vector<std::string>()>::Override diag_ =
      diagLogTargets.override([this] { return std::vector<std::string>{tmp_.file("diag.log")}; });
};

TEST_P(AttachTest, RebindsOnlyStreamsNotRedirected) {
  const auto& c = GetParam();
  auto& calls = consoleCalls();
  std::vector<int> reopened;
  bool attachCalled = false;
  // The fake checks the order itself: a query that comes after the attach call fails the test at
  // that point.
  auto redirected = calls.isRedirected.override([&](int fd) {
    EXPECT_FALSE(attachCalled) << "redirection must be noted before attaching";
    return c.redirected.contains(fd);
  });
  auto attach = calls.attach.override([&] {
    attachCalled = true;
    return platform::AttachResult{c.outcome, c.outcome == AttachOutcome::Failed ? "denied" : ""};
  });
  // The descriptor is recorded before the failure is decided, so failed attempts are seen as well.
  auto reopen = calls.reopen.override([&](int fd) -> Status {
    reopened.push_back(fd);
    if (c.reopenFails.contains(fd)) return fail("no console handle");
    return {};
  });

  AttachResult r = AttachParentConsole();

  EXPECT_EQ(r.attached, c.attached);
  EXPECT_EQ(r.rebound, c.rebound);
  // No error and an error with empty text look alike here; the table uses "" for none.
  EXPECT_EQ(r.error ? r.error->text() : "", c.error);
  std::string diag = testing::readAll(tmp_.file("diag.log"));
  if (c.diagLine.empty()) {
    EXPECT_EQ(diag, "");
  } else {
    // The bracket closes the time stamp, which is not compared because the clock is not pinned.
    EXPECT_NE(diag.find("] " + c.diagLine + "\n"), std::string::npos) << diag;
  }
  // Looks at the attempts and not at r.rebound, so a redirected stream that was reopened without
  // success is caught too.
  for (int fd : reopened) EXPECT_FALSE(c.redirected.contains(fd)) << fd;
  if (!c.attached) {
    EXPECT_TRUE(reopened.empty());
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores. In the last row stderr cannot be reopened: it drops out of the list and is logged,
// yet the attach still counts and no error is returned.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachTest,
    ::testing::Values(
        AttachCase{
            "alreadyHasConsole", AttachOutcome::AlreadyHasConsole, {}, {}, false, {}, "", ""},
        AttachCase{"parentHasNone", AttachOutcome::ParentHasNone, {}, {}, false, {}, "", ""},
        AttachCase{"failed", AttachOutcome::Failed, {}, {}, false, {}, "denied", ""},
        AttachCase{"allRebound",
                   AttachOutcome::Attached,
                   {},
                   {},
                   true,
                   {"stdin", "stdout", "stderr"},
                   "",
                   ""},
        AttachCase{"stdoutToFileKept",
                   AttachOutcome::Attached,
                   {1},
                   {},
                   true,
                   {"stdin", "stderr"},
                   "",
                   ""},
        AttachCase{"allRedirected", AttachOutcome::Attached, {0, 1, 2}, {}, true, {}, "", ""},
        AttachCase{"reopenFailureLogged",
                   AttachOutcome::Attached,
                   {},
                   {2},
                   true,
                   {"stdin", "stdout"},
                   "",
                   "[console] reopen stderr on console failed: no console handle"}),
    [](const auto& p) { return std::string(p.param.name); });

// A count of 1 means this process is alone on the console, and only then is it freed. With 2
// another process shares it, and 0 is treated the same way: no call and a false result. When the
// call is made, its outcome is the result.
TEST(ReleaseOwnConsole, OnlyWhenAlone) {
  struct Case {
    int processes;
    bool freeWorks;
    bool want;
    bool freeCalled;
  };
  for (auto c : {Case{1, true, true, true}, Case{1, false, false, true},
                 Case{2, true, false, false}, Case{0, true, false, false}}) {
    bool called = false;
    auto count = consoleCalls().processCount.override([&] { return c.processes; });
    auto release = consoleCalls().free.override([&] {
      called = true;
      return c.freeWorks;
    });
    EXPECT_EQ(ReleaseOwnConsole(), c.want) << c.processes;
    EXPECT_EQ(called, c.freeCalled) << c.processes;
  }
}

class ExistDirTest : public ::testing::Test {
 protected:
  std::string run(const std::string& path) {
    auto out = std::make_shared<StringWriter>();
    ScopedStdout capture(out);
    ExistDir(path);
    return out->text();
  }
  testing::TempDir tmp_;
  // With nothing masked the modes seen are the ones the code asked for; a mask of 022 would make a
  // request for 0777 look like 0755.
  testing::ScopedUmask umask_{0};
};

// The parent is checked as well as the last directory, since both are created by the one call.
TEST_F(ExistDirTest, CreatesMissingDirectoryWithParentsNotWorldWritable) {
  EXPECT_EQ(run(tmp_.file("a/b/c")), "");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("a/b/c")));
  EXPECT_EQ(testing::modeOf(tmp_.file("a/b/c")), 0755u);
  EXPECT_EQ(testing::modeOf(tmp_.file("a")), 0755u);
}

TEST_F(ExistDirTest, ExistingDirectoryLeftAlone) {
  std::filesystem::create_directory(tmp_.file("d"));
  // 0700 differs from the 0755 given to new directories, so a mode reset on an existing one would
  // show.
  std::filesystem::permissions(tmp_.file("d"), std::filesystem::perms::owner_all);
  testing::writeAll(tmp_.file("d/f"), "x");
  EXPECT_EQ(run(tmp_.file("d")), "");
  EXPECT_EQ(testing::modeOf(tmp_.file("d")), 0700u);
  EXPECT_EQ(testing::readAll(tmp_.file("d/f")), "x");
}

TEST_F(ExistDirTest, FailurePrintedAsOneLine) {
  // A regular file in the place of the parent makes creation fail whatever the account's rights.
  testing::writeAll(tmp_.file("file"), "x");
  std::string printed = run(tmp_.file("file/sub"));
  EXPECT_FALSE(printed.empty());
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_TRUE(printed.ends_with("\n"));
  EXPECT_NE(printed.find("file"), std::string::npos) << printed;
}

}  // namespace
}  // namespace korvane::util
