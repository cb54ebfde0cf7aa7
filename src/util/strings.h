// Small text helpers used across the libraries: ASCII case folding (host
// names, schemes, methods and answers are compared without case; nothing
// else is folded), joining a list with a separator, splitting a line at
// white space and one word of a command line for a POSIX shell.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util {

inline char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered; other bytes, UTF-8 included, stay as they are.
inline std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lowerChar);
  return out;
}

// Equal when A-Z and a-z are taken as the same.
inline bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

// The parts with sep between each two (empty parts included).
template <std::ranges::input_range Parts>
std::string joined(const Parts& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(p);
  }
  return out;
}
inline std::string joined(std::initializer_list<std::string_view> parts, std::string_view sep) {
  return joined<std::initializer_list<std::string_view>>(parts, sep);
}

// The words of a line typed by the operator (several paths or patterns):
// runs of white space separate them; none is empty.
std::vector<std::string> splitWords(const std::string& text);

// The text as one word a POSIX shell reads back unchanged, for commands the
// agent tells an operator to run: as it is when it holds only letters,
// digits and "%+,-./:=@_", else in single quotes.
std::string shellWord(std::string_view text);

}  // namespace korvane::util
