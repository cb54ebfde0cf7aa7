// The prompts: what each answer gives, and that standard input is read no
// further than the line asked for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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
  // Declared after out because members are initialised in that order and this one needs the
  // writer.
  util::ScopedStdout scoped{out};
};

// Only line ends are dropped: the blank in "a b " stays, and "x" loses both carriage returns. A
// last line without an end still counts as an answer; after it comes nullopt.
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
  // An empty said marks an accepted answer. Twenty digits overflow and are treated as no number,
  // not as out of range, and " 3 \t" is trimmed to 3.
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
    // A refused answer leaves the loop to the next line, so 7 comes back.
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
  // A yes/no question has no way to report the end of input, so it gives its default.
  EXPECT_TRUE(in.askYesNo("q", true));
  EXPECT_FALSE(in.askYesNo("q", false));
  EXPECT_FALSE(in.pressEnterToContinue());
}

TEST(MenuInputTest, ReadNonEmptyAndReadWithDefaultTrim) {
  Captured c;
  ScriptedLines lines({"  \n", " v \n", "  \n", " w\n"});
  MenuInput in(lines);
  EXPECT_EQ(in.readNonEmpty("> "), "v");
  // A blank line counts as empty here and takes the default, whereas readNonEmpty refused it and
  // asked again.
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
  // Case and surrounding blanks do not matter, and an empty answer takes the default, which the
  // prompt shows as the capital letter.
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
    // Written before anyone reads, so the text has to fit into the pipe's buffer or the write
    // would block.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Kept so that the destructor can put the real standard input back for later tests.
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  // Reads the descriptor directly, past any reader, up to the end of input, and so shows what a
  // reader left.
  std::string rest() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
};

// Folds the three outcomes into one value: the line with its end, a marker text, or nullopt.
std::optional<std::string> rawLine(LineReader& reader) {
  std::string line;
  auto r = reader.readRawLine(line);
  if (r == util::LineRead::TooLong) return "<too long>";
  if (r == util::LineRead::End) return std::nullopt;
  return line;
}

TEST(StdinLineReaderTest, LeavesWhatFollowsTheLineUnread) {
  PipedStdin in("1\nsecond\n");
  StdinLineReader reader;
  EXPECT_EQ(rawLine(reader), "1\n");
  // A reader that fetched a whole block would have swallowed the second line as well.
  EXPECT_EQ(in.rest(), "second\n");
  EXPECT_EQ(rawLine(reader), std::nullopt);
}

// Standard input read from a file while this lives (more than a pipe holds).
class FileStdin {
 public:
  explicit FileStdin(const std::string& text) : file_(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), file_);
    // The reads go through the descriptor, so buffered text must reach the file first; the rewind
    // then sets the offset, which the duplicate shares, back to 0.
    std::fflush(file_);
    std::rewind(file_);
    saved_ = ::dup(0);
    ::dup2(::fileno(file_), 0);
  }
  ~FileStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    // Closed after descriptor 0 is restored; a tmpfile is deleted on closing.
    std::fclose(file_);
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

TEST(StdinLineReaderTest, LinesUpToTheBoundAreWholeAndALongerOneIsDroppedWhole) {
  // The bound includes the line end: 65535 letters and the line feed make exactly 65536 bytes and
  // pass.
  const std::string atBound(util::kAnswerMax - 1, 'a');
  FileStdin in(std::string(6000, 'p') + "\n" + atBound + "\n" +
                std::string(util::kAnswerMax + 1, 'b') + "\nnext\n");
  StdinLineReader reader;
  EXPECT_EQ(rawLine(reader), std::string(6000, 'p') + "\n");
  EXPECT_EQ(rawLine(reader), atBound + "\n");
  EXPECT_EQ(rawLine(reader), "<too long>");
  // The rest of the long line was consumed too, or its tail would turn up here.
  EXPECT_EQ(rawLine(reader), "next\n");
}

TEST(MenuInputTest, RefusedLinesAreSaidAndAskedAgainNeverCutOrTaken) {
  struct Case {
    const char* name;
    std::string typed;
    std::string said;
  };
  // The NUL case gives its length, 6 + 1 + 6 + 1 = 14, since the constructor would otherwise stop
  // at the NUL.
  const std::vector<Case> cases = {
      {"over the bound", std::string(util::kAnswerMax + 10, 'x') + "\n",
       "输入过长 (超过 65536 字节)，未采用，请重新输入\n"},
      {"NUL", std::string("/etc/a\0b.conf\n", 14), "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n"},
      {"escape", "nginx\x1b[A -s reload\n", "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n"},
      {"carriage return inside", "a\rb\n", "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n"},
      {"DEL", "a\x7f\n", "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    // A tab is a control character too, but it is accepted and kept.
    ScriptedLines lines({c.typed, "ok\tvalue\n"});
    MenuInput in(lines);
    EXPECT_EQ(in.readNonEmpty("> "), "ok\tvalue") << c.name;
    EXPECT_EQ(cap.out->text(), "> " + c.said + "> ") << c.name;
  }
}

}  // namespace
}  // namespace korvane::cli
