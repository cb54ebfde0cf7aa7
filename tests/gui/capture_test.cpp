/*
 * Checks how text printed during an operation reaches a callback as bare lines, and how single
 * lines reach the agent log. Two tables drive the splitter and the colour stripper alone; the
 * capture tests then run whole operations through RunWithCapture. The stdout writer is shared
 * state, so they also compare it before and after a failing or throwing operation. The log tests
 * point HOME at a temporary directory, which moves the log path there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "gui/colour_codes.h"
#include "gui/line_splitter.h"
#include "gui/log_capture.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "util/output.h"
#include "support/file_helpers.h"

namespace korvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// finish() has to come before the result is read: in "a\r\nb\nc" nothing ends the "c", so only
// finish() can deliver it.
std::vector<std::string> split(const std::vector<std::string>& chunks, size_t limit = kMaxCapturedLine) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string l) { lines.push_back(std::move(l)); }, limit);
  for (const auto& c : chunks) s.feed(c);
  s.finish();
  return lines;
}

// A line ends at "\n" and loses one "\r" just before it, even when a chunk border parts the two;
// other "\r" stay, so "a\r\r\n" gives "a\r". The limit counts bytes: at 4, ten letters come as 4,
// 4 and 2, and a line of exactly 4 leaves no empty rest.
TEST(LineSplitter, Table) {
  struct Case {
    std::vector<std::string> chunks;
    size_t limit;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r\nb\nc"}, kMaxCapturedLine, {"a", "b", "c"}},
      {{"\n\r\n"}, kMaxCapturedLine, {"", ""}},
      {{"a\r", "\nb"}, kMaxCapturedLine, {"a", "b"}},
      {{"a\rb\n"}, kMaxCapturedLine, {"a\rb"}},
      {{"a\r\r\n"}, kMaxCapturedLine, {"a\r"}},
      {{""}, kMaxCapturedLine, {}},
      {{"abcdefghij\n", "x"}, 4, {"abcd", "efgh", "ij", "x"}},
      {{"ab", "cd", "ef", "\n"}, 4, {"abcd", "ef"}},
      {{"abcd\r\n"}, 4, {"abcd"}},
      // Never inside a UTF-8 character: "é" is two bytes.
      {{"abcé\n"}, 4, {"abc", "é"}},
  };
  for (const auto& c : cases) EXPECT_THAT(split(c.chunks, c.limit), ElementsAreArray(c.lines));
}

// Only complete colour sequences go. An unfinished one, another kind of escape, or one broken by a
// foreign byte passes through unchanged.
TEST(ColourCodes, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\x1b[32mok\x1b[0m", "ok"},
               {"\x1b[1;31mfail\x1b[m!", "fail!"},
               {"\x1b[38;5;208mx", "x"},
               {"\x1b[", "\x1b["},
               {"\x1b[12", "\x1b[12"},
               {"\x1b(B", "\x1b(B"},
               {"\x1b[3\xe4x", "\x1b[3\xe4x"},
               {"plain 证书", "plain 证书"}};
  for (const auto& c : cases) EXPECT_EQ(stripColourCodes(c.in), c.out) << c.in;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Grows over all captures of one test, so two runs show up in one list.
  std::vector<std::string> lines;
  LineCallback collect = [this](const std::string& l) { lines.push_back(l); };
};

TEST_F(CaptureTest, PrintedAndColouredLinesArriveBare) {
  // Colour is switched on so that a bare "green" proves the codes were stripped.
  util::setColorEnabled(true);
  auto s = RunWithCapture(collect, [] {
    util::printOut("a\r\nb\n");
    util::printColorLine(util::Color::Green, "green");
    // The newline follows an already ended line, hence the empty entry; "c" arrives without any
    // newline.
    util::printOut("\nc");
    return Status{};
  });
  // Reset before the first ASSERT, which could otherwise leave the test early with colour still
  // on.
  util::setColorEnabled(false);
  ASSERT_TRUE(s);
  EXPECT_THAT(lines, ElementsAre("a", "b", "green", "", "c"));
}

TEST_F(CaptureTest, WriterRestoredAfterFailureAndFault) {
  auto before = util::stdoutWriter();
  auto s = RunWithCapture(collect, [] {
    util::printOut("partial\n");
    return Status(fail("boom"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "boom");
  EXPECT_EQ(util::stdoutWriter(), before);
  // The exception must reach the caller, and the unfinished "x" must still be delivered.
  EXPECT_THROW(RunWithCapture(collect,
                              []() -> Status {
                                util::printOut("x");
                                throw std::runtime_error("fault");
                              }),
               std::runtime_error);
  EXPECT_EQ(util::stdoutWriter(), before);
  EXPECT_THAT(lines, ElementsAre("partial", "x"));
  // Nothing printed afterwards reaches a capture.
  auto mine = std::make_shared<util::StringWriter>();
  util::ScopedStdout scoped(mine);
  util::printOut("after\n");
  EXPECT_EQ(mine->text(), "after\n");
}

TEST_F(CaptureTest, LineOverOneMebibyteComesInPiecesAndNothingBlocks) {
  // One and a half times the limit: a full piece, a half piece, then "end" as its own line.
  std::string huge(kMaxCapturedLine + kMaxCapturedLine / 2, 'x');
  auto s = RunWithCapture(collect, [&] {
    util::printOut(huge + "\nend\n");
    return Status{};
  });
  ASSERT_TRUE(s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kMaxCapturedLine);
  EXPECT_EQ(lines[1].size(), kMaxCapturedLine / 2);
  EXPECT_EQ(lines[2], "end");
}

TEST(Capture, TwoAtOnceTakeTurnsAndKeepTheirOwnLines) {
  std::vector<std::string> first, second;
  auto op = [](const char* tag) {
    return [tag] {
      for (int i = 0; i < 200; ++i) util::printOut(std::string(tag) + std::to_string(i) + "\n");
      return Status{};
    };
  };
  std::thread other([&] {
    (void)RunWithCapture([&](const std::string& l) { second.push_back(l); }, op("b"));
  });
  (void)RunWithCapture([&](const std::string& l) { first.push_back(l); }, op("a"));
  // Joined before second is read, since the other capture fills it.
  other.join();
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(first[i], "a" + std::to_string(i));
    EXPECT_EQ(second[i], "b" + std::to_string(i));
  }
}

// The test creates no folder itself, so AppendLog has to make the missing ones.
TEST(AppendLog, OneLineEachUnderTheHomeDirectory) {
  testing::TempDir dir;
  testing::ScopedEnvVar home("HOME", dir.path());
  EXPECT_EQ(agentLogPath(), dir.path() + "/.korvane/logs/agent.log");
  AppendLog("one");
  AppendLog("二");
  EXPECT_EQ(testing::readAll(agentLogPath()), "one\n二\n");
  EXPECT_EQ(testing::modeOf(agentLogPath()) & 0777, 0644u);
}

TEST(AppendLog, DropsTheLineWhenTheLogCannotBeOpened) {
  testing::TempDir dir;
  testing::ScopedEnvVar home("HOME", dir.path());
  std::filesystem::create_directories(dir.path() + "/.korvane/logs");
  // The link's target does not exist; an open that followed the link would create it.
  std::filesystem::create_symlink(dir.path() + "/elsewhere", agentLogPath());
  AppendLog("line");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/elsewhere"));
}

}  // namespace
}  // namespace korvane::gui
