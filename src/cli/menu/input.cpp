/*
 * Reads and checks answers for the interactive menu. The other prompts are built on readLine,
 * which asks again after a refused line and reports the end of input as no value. The callers
 * above it add their own rules, such as a number range or a default, and repeat the question until
 * these hold.
 */
#include "cli/menu/input.h"

#include <fmt/format.h>

#include <charconv>

#include "util/output.h"
#include "util/trim.h"

namespace korvane::cli {
namespace {

// Strips all trailing line feeds and carriage returns, so "\r\n" endings leave nothing behind.
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

util::LineRead StdinLineReader::readRawLine(std::string& line) { return util::readWholeLine(line); }

// Accepts the text only if it is a whole int64_t. "12x" leaves characters over and a too large
// number sets an error, and both give no value. Spaces are not skipped, so callers trim first.
std::optional<int64_t> parseInteger(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars takes a minus sign but no plus, which is why the plus is removed above. This test
  // keeps "+-5" from then passing as -5.
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty line is a valid answer and comes back as empty text; only the end of input gives no
// value.
std::optional<std::string> MenuInput::readLine(std::string_view prompt) {
  for (;;) {
    if (!prompt.empty()) util::printOut(prompt);
    std::string line;
    util::LineRead r = reader_.readRawLine(line);
    if (r == util::LineRead::End) return std::nullopt;
    if (r == util::LineRead::TooLong) {
      util::printOut(util::tooLongRefusal());
      continue;
    }
    // The line end goes first, so the control character check sees only the answer itself.
    line = withoutLineEnd(std::move(line));
    if (auto why = util::controlCharacterRefusal(line); !why.empty()) {
      util::printOut(why);
      continue;
    }
    return line;
  }
}

// Both bounds are allowed. The end of input leaves the loop without a value, so callers must
// handle that apart from a number.
std::optional<int64_t> MenuInput::readChoice(int64_t low, int64_t high, std::string_view prompt) {
  for (;;) {
    auto line = readLine(prompt);
    if (!line) return std::nullopt;
    auto n = parseInteger(util::trimSpace(*line));
    if (!n) {
      util::printOut(fmt::format("请输入数字 [{}-{}]\n", low, high));
    } else if (*n < low || *n > high) {
      util::printOut(fmt::format("范围 [{}-{}] 之外\n", low, high));
    } else {
      return n;
    }
  }
}

std::optional<std::string> MenuInput::readNonEmpty(std::string_view prompt) {
  for (;;) {
    auto line = readLine(prompt);
    if (!line) return std::nullopt;
    auto answer = util::trimSpace(*line);
    if (!answer.empty()) return answer;
    util::printOut("不能为空，请重新输入\n");
  }
}

// An empty or blank answer selects the default, while the end of input still gives no value.
std::optional<std::string> MenuInput::readWithDefault(std::string_view prompt,
                                                      const std::string& def) {
  auto line = readLine(prompt);
  if (!line) return std::nullopt;
  auto answer = util::trimSpace(*line);
  return answer.empty() ? def : answer;
}

// The end of input counts as the default here, so a caller cannot tell it from an empty answer.
bool MenuInput::askYesNo(std::string_view question, bool def) {
  std::string prompt = fmt::format("{}{}", question, def ? " [Y/n]: " : " [y/N]: ");
  for (;;) {
    auto line = readLine(prompt);
    if (!line) return def;
    std::string answer = util::trimSpace(*line);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII text can have.
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer.empty()) return def;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    util::printOut("请输入 y 或 n\n");
  }
}

// What is typed does not matter; false means that the input has ended.
bool MenuInput::pressEnterToContinue() {
  return readLine("\n按回车回到主菜单 (Ctrl+D 退出)...").has_value();
}

}  // namespace korvane::cli
