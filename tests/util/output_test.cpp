/*
 * Checks when colour is used, what coloured lines look like, and how the writers behind standard
 * output and standard error are swapped. The colour decision is tested as plain functions over
 * collected inputs, while the line tests set the global colour flag and capture the output in
 * StringWriters. The flag and the writers belong to the whole process, so each test has to put
 * back what it changes, through a scope object, a fixture or by hand.
 */
#include "util/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/file_helpers.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"

namespace korvane::util {
namespace {

// For the two variables, nullopt means not set at all, which is a different case from set but
// empty. The last two fields are the decisions expected at program start and on a later refresh.
struct ColorCase {
  const char* name;
  std::optional<std::string> noColor;
  std::optional<std::string> term;
  bool console;
  bool atStart;
  bool onRefresh;

  friend void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }
};

class ColorDecisionTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorDecisionTest, StartAndRefreshRules) {
  const auto& c = GetParam();
  testing::ScopedEnvVar noColor("NO_COLOR", c.noColor);
  testing::ScopedEnvVar term("TERM", c.term);
  ColorInputs in = readColorInputs();
  EXPECT_EQ(in.noColor, c.noColor);
  EXPECT_EQ(in.term, c.term);
  // Whether the test's own output is a console depends on how it is run, so the value read is
  // replaced by the one in the row.
  in.stdoutConsole = c.console;
  EXPECT_EQ(colorAtStart(in), c.atStart);
  EXPECT_EQ(colorOnRefresh(in), c.onRefresh);
}

// The two decisions differ only in the noColorEmpty row: an empty NO_COLOR leaves colour on at
// start but turns it off on refresh. The terminal name "dumb" is matched with its case, so "DUMB"
// keeps colour.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorDecisionTest,
    ::testing::Values(ColorCase{"consoleNothingSet", std::nullopt, std::nullopt, true, true, true},
                      ColorCase{"consoleXterm", std::nullopt, "xterm-256color", true, true, true},
                      ColorCase{"notConsole", std::nullopt, "xterm", false, false, false},
                      ColorCase{"noColorValue", "1", "xterm", true, false, false},
                      ColorCase{"noColorEmpty", "", "xterm", true, true, false},
                      ColorCase{"termDumb", std::nullopt, "dumb", true, false, false},
                      ColorCase{"termEmpty", std::nullopt, "", true, true, true},
                      ColorCase{"termDumbUpper", std::nullopt, "DUMB", true, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

class ColorLineTest : public ::testing::Test {
 protected:
  ~ColorLineTest() override { setColorEnabled(saved_); }
  // Read when the fixture is built, before a test body can change the flag, so the destructor has
  // the earlier value to put back.
  bool saved_ = colorEnabled();
};

TEST_F(ColorLineTest, EscapesOnlyWhenEnabled) {
  struct Case {
    Color color;
    const char* code;
  };
  for (auto [color, code] : {Case{Color::Red, "31"}, Case{Color::Green, "32"},
                             Case{Color::Yellow, "33"}, Case{Color::Cyan, "36"}}) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    ScopedStdout capture(out);
    auto savedErr = setStderrWriter(err);
    setColorEnabled(true);
    printColorLine(color, "✓ 部署成功");
    printColorLineErr(color, "e");
    setColorEnabled(false);
    printColorLine(color, "plain");
    // Standard error has no scope object here, so it is put back by hand before the checks and
    // before the next colour.
    setStderrWriter(savedErr);
    // The reset code comes before the line end. With colour off the text goes out with no codes at
    // all.
    EXPECT_EQ(out->text(), fmt::format("\x1b[{}m✓ 部署成功\x1b[0m\nplain\n", code));
    EXPECT_EQ(err->text(), fmt::format("\x1b[{}me\x1b[0m\n", code));
  }
}

TEST_F(ColorLineTest, ATextEndingItsLineGetsNoSecondLineEnd) {
  auto out = std::make_shared<StringWriter>();
  ScopedStdout capture(out);
  setColorEnabled(true);
  // The text's own line end is moved behind the reset code instead of being doubled. Further down,
  // a line end inside "two\nlines" stays where it is, and an empty text still gives one line end.
  printColorLine(Color::Red, "域名 a.test 的证书信息已存在，无需重复添加\n");
  setColorEnabled(false);
  printColorLine(Color::Red, "a\n");
  printColorLine(Color::Red, "two\nlines");
  printColorLine(Color::Red, "");
  EXPECT_EQ(out->text(), "\x1b[31m域名 a.test 的证书信息已存在，无需重复添加\x1b[0m\na\ntwo\nlines\n\n");
}

TEST_F(ColorLineTest, RefreshTurnsColourOffForEmptyNoColor) {
  testing::ScopedEnvVar noColor("NO_COLOR", "");
  // Colour is forced on first, so the result can only come from the refresh.
  setColorEnabled(true);
  refreshColorOutput();
  EXPECT_FALSE(colorEnabled());
}

TEST(Writers, SwapReturnsPreviousAndScopeRestores) {
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  auto original = stdoutWriter();
  {
    ScopedStdout first(a);
    // This printf is the one from util and takes {} fields. Neither it nor printOut adds a line
    // end, as "x-1\nouter" shows.
    printf("{}-{}\n", "x", 1);
    {
      ScopedStdout second(b);
      printOut("inner");
    }
    printOut("outer");
    EXPECT_EQ(setStdoutWriter(b), a);
    // The check above left b in place, so a is put back before the scope closes.
    setStdoutWriter(a);
  }
  EXPECT_EQ(stdoutWriter(), original);
  EXPECT_EQ(a->text(), "x-1\nouter");
  EXPECT_EQ(b->text(), "inner");
}

// One thread keeps switching between two writers while four others print. Each byte may land in
// either writer, but none may vanish, so only the sum is checked: 4 times 500 is 2000.
TEST(Writers, ConcurrentSwapLosesNoWrite) {
  auto a = std::make_shared<StringWriter>();
  auto b = std::make_shared<StringWriter>();
  ScopedStdout capture(a);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    bool toB = true;
    while (!done) {
      setStdoutWriter(toB ? b : a);
      toB = !toB;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < 500; ++i) printOut("z");
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so swapping goes on during all the printing. Both
  // joins come before the texts are read.
  done = true;
  swapper.join();
  EXPECT_EQ(a->text().size() + b->text().size(), 2000u);
}

TEST(Writers, FdWriterWritesAllBytes) {
  testing::TempDir tmp;
  const std::string path = tmp.file("out");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One system write may take fewer bytes than it is given, so a full megabyte, 1048576 bytes,
  // must arrive whole from a single call.
  std::string big(1 << 20, 'q');
  fdWriter(fd)->write(big);
  ::close(fd);
  EXPECT_EQ(testing::readAll(path), big);
}

}  // namespace
}  // namespace korvane::util
