#include "util/stdin_lines.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "util/trim.h"

namespace korvane::util {
namespace {

constexpr size_t kHiddenLineMax = 8192;
// Longer answers are cut into pieces that the next prompts read.
constexpr size_t kAnswerMax = 4096;

Result<std::string> readHiddenLine() {
  termios saved{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = stdinReader().readLine(kHiddenLineMax);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!line) return line;
  if (line->ends_with('\n')) line->pop_back();
  if (line->ends_with('\r')) line->pop_back();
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

std::optional<std::string> readAnswerLine(size_t max) {
  auto line = stdinReader().readLine(max + 1);
  if (!line || line->empty()) return std::nullopt;
  if (!line->ends_with('\n') && line->size() > max) {
    // Too long: the rest of the line goes too, so the next prompt starts afresh.
    for (;;) {
      auto c = stdinReader().readByte();
      if (!c || !*c || **c == '\n') break;
    }
    return std::nullopt;
  }
  if (line->ends_with('\n')) line->pop_back();
  if (line->ends_with('\r')) line->pop_back();
  return std::move(*line);
}

std::string readTrimmedAnswer() {
  auto line = stdinReader().readLine(kAnswerMax);
  return line ? trimSpace(*line) : std::string();
}

std::string readSecretAnswer() {
  if (!stdinIsConsoleFunc()) return readTrimmedAnswer();
  auto line = readHiddenLineFunc();
  return line ? trimSpace(*line) : std::string();
}

}  // namespace korvane::util
