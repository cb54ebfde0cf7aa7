/*
 * Reads answers from standard input a byte at a time and turns them into cleaned lines for the
 * prompts. Ordinary prompts go through readWholeLine, which sits on the shared StdinReader and
 * sorts a line into whole, ended or too long; a refused answer prints its reason and the loop
 * prompts again. A secret on a console takes another path: readHiddenLine switches echo off around
 * the same reader, and the same control character check and trimming follow.
 */
#include "util/stdin_lines.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/output.h"
#include "util/trim.h"

namespace korvane::util {
namespace {

constexpr size_t kHiddenLineMax = 8192;

Result<std::string> readHiddenLine() {
  termios saved{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still shows the line break of the Enter key, so later output starts on
    // a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = stdinReader().readLine(kHiddenLineMax);
  // Restored before the result is looked at, so a failed read does not leave the terminal without
  // echo.
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!line) return line;
  if (line->ends_with('\n')) line->pop_back();
  if (line->ends_with('\r')) line->pop_back();
  return line;
}

// One CR before the LF goes too, as on a console of the other kind.
std::string withoutLineEnd(std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

platform::Hook<bool()> stdinIsConsoleFunc{[] { return ::isatty(STDIN_FILENO) == 1; }};
platform::Hook<Result<std::string>()> readHiddenLineFunc{readHiddenLine};

Result<std::optional<char>> StdinReader::readByte() {
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    if (errno != EINTR) return failSys(errno, "read standard input");
  }
}

Result<std::string> StdinReader::readLine(size_t max) {
  std::string line;
  while (line.size() < max) {
    auto c = readByte();
    if (!c) return fail(c.error());
    // Text without an LF at the end of input is still returned; the next call then yields "".
    if (!*c) break;
    line += **c;
    if (**c == '\n') break;
  }
  return line;
}

StdinReader& stdinReader() {
  static StdinReader reader;
  return reader;
}

LineRead readWholeLine(std::string& line, size_t max) {
  // One byte past max tells a longer line apart: with max 4, "abcd" at the end of input fits and
  // "abcde" does not.
  auto read = stdinReader().readLine(max + 1);
  line = read ? std::move(*read) : std::string();
  // A read error counts as the end of input too, and drops the part already read.
  if (line.empty()) return LineRead::End;
  if (line.ends_with('\n') || line.size() <= max) return LineRead::Line;
  // Too long: the rest of the line goes too, so the next prompt starts afresh.
  line.clear();
  for (;;) {
    auto c = stdinReader().readByte();
    if (!c || !*c || **c == '\n') return LineRead::TooLong;
  }
}

std::string tooLongRefusal() {
  return fmt::format("输入过长 (超过 {} 字节)，未采用，请重新输入\n", kAnswerMax);
}

std::string controlCharacterRefusal(std::string_view answer) {
  // Unsigned, since bytes of UTF-8 text would be negative as signed char and pass for values below
  // 0x20.
  for (unsigned char c : answer)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n";
  return "";
}

std::optional<std::string> readAnswerLine(size_t max) {
  std::string line;
  if (readWholeLine(line, max) != LineRead::Line) return std::nullopt;
  return withoutLineEnd(std::move(line));
}

std::optional<std::string> askAnswer(std::string_view prompt) {
  for (;;) {
    printOut(prompt);
    std::string line;
    LineRead r = readWholeLine(line);
    if (r == LineRead::End) return std::nullopt;
    if (r == LineRead::TooLong) {
      printOut(tooLongRefusal());
      continue;
    }
    // The line end goes first, or its LF would be refused as a control character.
    line = withoutLineEnd(std::move(line));
    if (auto why = controlCharacterRefusal(line); !why.empty()) {
      printOut(why);
      continue;
    }
    return line;
  }
}

std::optional<std::string> askTrimmed(std::string_view prompt) {
  auto answer = askAnswer(prompt);
  if (!answer) return std::nullopt;
  return trimSpace(*answer);
}

std::optional<std::string> askSecret(std::string_view prompt) {
  if (!stdinIsConsoleFunc()) return askTrimmed(prompt);
  for (;;) {
    printOut(prompt);
    auto line = readHiddenLineFunc();
    if (!line) return std::nullopt;
    if (auto why = controlCharacterRefusal(*line); !why.empty()) {
      printOut(why);
      continue;
    }
    return trimSpace(*line);
  }
}

}  // namespace korvane::util
