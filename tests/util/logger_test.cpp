/*
 * Compares whole lines written by the process-wide logger with fixed expected text. That works
 * because the fixture pins the clock and sets the time zone to UTC. Tests put a StringWriter
 * behind the logger or behind a standard stream, log something, and read the text back. The
 * SaveLog tests use real files in a temporary folder, since that call points the logger at a file
 * and leaves it there. The logger outlives each test, so the fixture's destructor puts its writer,
 * flags and prefix back.
 */
#include "support/fake_clock.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/diag_log.h"
#include "util/log_rotation.h"
#include "util/output.h"

namespace korvane::util {
namespace {

// The process logger is shared; every test leaves it as the program starts.
class LoggerTest : public ::testing::Test {
 protected:
  // A null writer sends the logger back to the current standard error, which
  // DefaultGoesToCurrentStandardError relies on. This body runs before clock_ and tz_ are
  // destroyed, so the logger is reset while the fixed time still holds.
  ~LoggerTest() override {
    logger().setWriter(nullptr);
    logger().setFlags(Logger::kDate | Logger::kTime);
    logger().setPrefix("");
  }
  // The expected lines show the hour as 06, which another local zone would shift. Being declared
  // first, the zone is set before the clock is replaced and restored after it.
  testing::ScopedEnvVar tz_{"TZ", "UTC"};
  korvane::testing::FakeClock clock_{[] { return testing::fixedTime(); }};
};

struct FlagCase {
  unsigned flags;
  std::string prefix;
  std::string message;
  std::string want;  // "@" stands for "file:line: " of the call
};

TEST_F(LoggerTest, LineFormForFlagsAndPrefix) {
  // Microseconds alone still print the time of day. A message that ends in a line end gets no
  // second one, while an empty message gives a bare line end. The prefix comes before the date,
  // and the source position comes after the time.
  const std::vector<FlagCase> cases = {
      {Logger::kDate | Logger::kTime, "", "hello", "2026/12/17 06:01:02 hello\n"},
      {Logger::kDate, "", "hello", "2026/12/17 hello\n"},
      {Logger::kTime, "", "hello", "06:01:02 hello\n"},
      {Logger::kTime | Logger::kMicroseconds, "", "hello", "06:01:02.345678 hello\n"},
      {Logger::kMicroseconds, "", "hello", "06:01:02.345678 hello\n"},
      {0, "", "hello", "hello\n"},
      {0, "", "ends\n", "ends\n"},
      {0, "", "", "\n"},
      {Logger::kSourceLine, "", "hello", "@hello\n"},
      {Logger::kDate | Logger::kTime | Logger::kMicroseconds | Logger::kSourceLine, "[gui] ", "x",
       "[gui] 2026/12/17 06:01:02.345678 @x\n"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<StringWriter>();
    logger().setWriter(out);
    logger().setFlags(c.flags);
    logger().setPrefix(c.prefix);
    // The position is taken once and handed to print, so the expected text is built from the very
    // values the logger received.
    auto loc = std::source_location::current();
    logger().print(c.message, loc);
    std::string want = c.want;
    // A row without the mark is compared as it stands. With it, "@hello\n" becomes the file name,
    // the line number and then "hello\n".
    if (auto at = want.find('@'); at != std::string::npos)
      want.replace(at, 1, fmt::format("{}:{}: ", loc.file_name(), loc.line()));
    EXPECT_EQ(out->text(), want) << "flags " << c.flags;
  }
}

TEST_F(LoggerTest, DefaultGoesToCurrentStandardError) {
  // No writer is set on the logger here, so the line must follow the standard error writer that is
  // in place at the moment of the call, even though it was swapped in after the logger existed.
  auto err = std::make_shared<StringWriter>();
  auto saved = setStderrWriter(err);
  logLine("[heartbeat] next in {}s", 30);
  setStderrWriter(saved);
  EXPECT_EQ(err->text(), "2026/12/17 06:01:02 [heartbeat] next in 30s\n");
}

TEST_F(LoggerTest, LogLineRecordsTheCallersLine) {
  auto out = std::make_shared<StringWriter>();
  logger().setWriter(out);
  logger().setFlags(Logger::kSourceLine);
  // This is the number of the line directly below, so the logLine call must stay there. Anything
  // put between the two, even a comment, makes the test fail.
  int line = __LINE__ + 1;
  logLine("[deploy] task {} done", 7);
  EXPECT_EQ(out->text(), fmt::format("{}:{}: [deploy] task 7 done\n", __FILE__, line));
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  auto out = std::make_shared<StringWriter>();
  logger().setWriter(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The tail of 100 letters makes each line long, so pieces of two lines mixed together would
      // break the pattern checked below.
      for (int i = 0; i < 200; ++i) logLine("t{} i{} {}", t, i, std::string(100, 'y'));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(out->text());
  int n = 0;
  const std::regex form(R"(2026/12/17 06:01:02 t\d i\d+ y{100})");
  // The counter moves only after a line has matched, so 4 threads with 200 lines each must give
  // 800 full matches.
  for (std::string l; std::getline(in, l); ++n) ASSERT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_EQ(n, 800);
}

TEST_F(LoggerTest, SaveLogRedirectsLoggerForGood) {
  testing::TempDir tmp;
  // The mode checked at the end depends on the process umask, so it is fixed here instead of being
  // taken from whoever runs the tests.
  testing::ScopedUmask umask(022);
  const std::string path = tmp.file("startup.log");
  SaveLog("gui start failed: no display", path, "[gui] ");
  logLine("after {}", 1);

  std::istringstream in(testing::readAll(path));
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  // A third read must fail: the file holds the saved message and the later line, nothing else.
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(
          R"(2026/12/17 06:01:02\.345678 \S*diag_log\.cpp:\d+: gui start failed: no display)")))
      << first;
  // The prefix given to SaveLog shows up only from this line on; the saved message above has none.
  // The position is now that of the logLine call in this test, not one inside diag_log.cpp.
  EXPECT_TRUE(std::regex_match(
      second,
      std::regex(R"(\[gui\] 2026/12/17 06:01:02\.345678 \S*logger_test\.cpp:\d+: after 1)")))
      << second;
  EXPECT_EQ(testing::modeOf(path), 0644u);
}

TEST_F(LoggerTest, SaveLogMovesAFullStartupLogAside) {
  testing::TempDir tmp;
  const std::string path = tmp.file("startup.log");
  // A file of exactly the cap already counts as full, so this is the smallest size that must be
  // moved aside.
  const std::string earlier(kLogFileCap, 'o');
  testing::writeAll(path, earlier);
  SaveLog("gui start failed again", path, "[gui] ");

  EXPECT_EQ(testing::readAll(rotatedLogName(path)), earlier);
  const std::string now = testing::readAll(path);
  EXPECT_LT(now.size(), 200u);
  EXPECT_NE(now.find(": gui start failed again\n"), std::string::npos) << now;
}

TEST_F(LoggerTest, SaveLogOpenFailureGoesToStandardOutput) {
  testing::TempDir tmp;
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  auto savedErr = setStderrWriter(err);
  {
    ScopedStdout capture(out);
    // The folder "missing" is never created, so the log file cannot be opened.
    SaveLog("lost", tmp.file("missing/startup.log"), "[gui] ");
    logLine("still on stderr");
  }
  setStderrWriter(savedErr);
  const std::string printed = out->text();
  EXPECT_TRUE(printed.starts_with("open log file failed, err: ")) << printed;
  EXPECT_NE(printed.find("missing/startup.log"), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  // The line has no prefix and no microseconds, so a failed SaveLog must leave the logger's
  // writer, flags and prefix as they were.
  EXPECT_EQ(err->text(), "2026/12/17 06:01:02 still on stderr\n");
}

}  // namespace
}  // namespace korvane::util
