// The prompts: what each answer gives, and that standard input is read no
// further than the line asked for.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/menu/input.h"
#include "cli/menu_fixture.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedLines;

struct Captured {
  std::shared_ptr<util::StringWriter> out = std::make_shared<util::StringWriter>();
  util::ScopedStdout scoped{out};
};

TEST(MenuInputTest, ReadLineDropsEveryTrailingLineEndAndTakesALastLineWithout) {
  Captured c;
  ScriptedLines lines({"a b \r\n", "x\r\r\n", "last"});
  MenuInput in(lines);
  EXPECT_EQ(in.readLine("? "), "a b ");
  EXPECT_EQ(in.readLine(""), "x");
  EXPECT_EQ(in.readLine(""), "last");
  EXPECT_EQ(in.readLine(""), std::nullopt);
  EXPECT_EQ(c.out->text(), "? ");
}

TEST(MenuInputTest, ReadChoiceAsksAgainUntilANumberInRange) {
  struct Case {
    std::string answer;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"12", "范围 [0-11] 之外\n"},  {"-1", "范围 [0-11] 之外\n"},
      {"x", "请输入数字 [0-11]\n"},  {"1x", "请输入数字 [0-11]\n"},
      {"", "请输入数字 [0-11]\n"},   {"99999999999999999999", "请输入数字 [0-11]\n"},
      {"+-1", "请输入数字 [0-11]\n"}, {" 3 \t", ""},
  };
  for (const auto& c : cases) {
    Captured cap;
    ScriptedLines lines({c.answer + "\n", "7\n"});
    MenuInput in(lines);
    auto choice = in.readChoice(0, 11, "请输入 [0-11]: ");
    EXPECT_EQ(choice, c.said.empty() ? 3 : 7) << c.answer;
    std::string prompts = c.said.empty() ? "请输入 [0-11]: " : "请输入 [0-11]: " + c.said + "请输入 [0-11]: ";
    EXPECT_EQ(cap.out->text(), prompts) << c.answer;
  }
}

TEST(MenuInputTest, EndOfInputAnswersEveryPrompt) {
  Captured c;
  ScriptedLines lines({});
  MenuInput in(lines);
  EXPECT_EQ(in.readChoice(0, 2, ""), std::nullopt);
  EXPECT_EQ(in.readNonEmpty(""), std::nullopt);
  EXPECT_EQ(in.readWithDefault("", "d"), std::nullopt);
  EXPECT_TRUE(in.askYesNo("q", true));
  EXPECT_FALSE(in.askYesNo("q", false));
  EXPECT_FALSE(in.pressEnterToContinue());
}

TEST(MenuInputTest, ReadNonEmptyAndReadWithDefaultTrim) {
  Captured c;
  ScriptedLines lines({"  \n", " v \n", "  \n", " w\n"});
  MenuInput in(lines);
  EXPECT_EQ(in.readNonEmpty("> "), "v");
  EXPECT_EQ(in.readWithDefault("d> ", "def"), "def");
  EXPECT_EQ(in.readWithDefault("d> ", "def"), "w");
  EXPECT_EQ(c.out->text(), "> 不能为空，请重新输入\n> d> d> ");
}

TEST(MenuInputTest, AskYesNoAnswers) {
  struct Case {
    std::string answer;
    bool def;
    bool want;
  };
  for (const Case& k : std::vector<Case>{{"y", false, true},   {" YES ", false, true},
                                         {"n", true, false},    {"No", true, false},
                                         {"", true, true},      {"", false, false}}) {
    Captured c;
    ScriptedLines lines({k.answer + "\n"});
    MenuInput in(lines);
    EXPECT_EQ(in.askYesNo("确定?", k.def), k.want) << k.answer;
    EXPECT_EQ(c.out->text(), k.def ? "确定? [Y/n]: " : "确定? [y/N]: ");
  }
  Captured c;
  ScriptedLines lines({"maybe\n", "y\n"});
  MenuInput in(lines);
  EXPECT_TRUE(in.askYesNo("确定?", false));
  EXPECT_EQ(c.out->text(), "确定? [y/N]: 请输入 y 或 n\n确定? [y/N]: ");
}

// Standard input swapped for a pipe while this lives.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  std::string rest() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
};

TEST(StdinLineReaderTest, LeavesWhatFollowsTheLineUnread) {
  PipedStdin in("1\nsecond\n");
  StdinLineReader reader;
  EXPECT_EQ(reader.readRawLine(), "1\n");
  EXPECT_EQ(in.rest(), "second\n");
  EXPECT_EQ(reader.readRawLine(), std::nullopt);
}

TEST(StdinLineReaderTest, AnOverlongLineIsCutAndItsRestDropped) {
  PipedStdin in(std::string(5000, 'a') + "\nnext\n");
  StdinLineReader reader;
  auto line = reader.readRawLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 4096u);
  EXPECT_EQ(reader.readRawLine(), "next\n");
}

}  // namespace
}  // namespace korvane::cli
