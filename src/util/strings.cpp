/*
 * Splits lines by stream extraction and quotes a shell word only where it must.
 */
#include "util/strings.h"

#include <algorithm>
#include <sstream>

namespace korvane::util {

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string shellWord(std::string_view text) {
  constexpr std::string_view kPlain = "%+,-./:=@_";
  // Empty text must be quoted: bare, it would vanish from the command instead of being an
  // argument.
  const bool plain = !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  // Nothing is escaped within single quotes, so a quote closes them, adds \' and opens them again:
  // it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return out + "'";
}

}  // namespace korvane::util
