/*
 * Runs tables of text through two quoting functions, an escaper for text shown on a terminal, and
 * the UTF-8 decoder. The rows concentrate on control characters, invisible characters and broken
 * UTF-8, where the functions differ on purpose.
 */
#include "util/quote.h"
#include "util/shown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::util {
namespace {

struct QuoteCase {
  std::string input;
  std::string text;  // quoteText
  std::string json;  // jsonQuote
};

TEST(Quote, Table) {
  const std::vector<QuoteCase> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\u0007\b\f\n\r\t\u000b")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", "\"\\u0000\\u001f\x7f\""},
      {"<&>", R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"中文é", R"("中文é")", R"("中文é")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\u00a0\u00ad\ufeff", R"("\u00a0\u00ad\ufeff")", "\"\u00a0\u00ad\ufeff\""},
      {"\U0001F600", "\"\U0001F600\"", "\"\U0001F600\""},
      {"\U000F0000", R"("\U000f0000")", "\"\U000F0000\""},
      // Overlong, surrogate, above U+10FFFF, cut short, lone continuation.
      {"\xc0\x80", R"("\xc0\x80")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8", R"("\xe4\xb8")", R"("\ufffd\ufffd")"},
      {"\x80z", R"("\x80z")", R"("\ufffdz")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.input), c.text) << c.input;
    EXPECT_EQ(jsonQuote(c.input), c.json) << c.input;
  }
}

TEST(EscapeControls, OnlyWhatATerminalWouldActOnIsEscaped) {
  struct Case {
    std::string input, want;
  };
  // Quotes and backslashes stay as they are and no outer quotes are added. The valid pair c2 9b is
  // the control character U+009B and is shown by its code, while the stray byte ff is shown as a
  // byte.
  const std::vector<Case> cases = {
      {"plain \"text\" with C:\\path", "plain \"text\" with C:\\path"},
      {"中文 é", "中文 é"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\a"},
      {"bad\xff", "bad\\xff"},
      {"c1 \xc2\x9b", "c1 \\u009b"},
      {"bidi \xe2\x80\xae", "bidi \\u202e"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.input), c.want) << quoteText(c.input);
}

TEST(DecodeRune, SizesAndCodes) {
  struct Case {
    std::string input;
    uint32_t code;
    size_t size;
  };
  // A properly encoded U+FFFD gives the same code as a bad byte, so only the size tells them
  // apart: 3 for the real character, 1 for the error. An overlong form also uses up just one byte.
  const std::vector<Case> cases = {
      {"A", 'A', 1},
      {"é", 0xE9, 2},
      {"中", 0x4E2D, 3},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xff", kRuneError, 1},
      {"\xe0\x9f\x80", kRuneError, 1},
      {"\xef\xbf\xbd", kRuneError, 3},
  };
  for (const auto& c : cases) {
    auto r = decodeRune(c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.size, c.size) << c.input;
  }
}

}  // namespace
}  // namespace korvane::util
