/*
 * Sorts out server names that name no particular host, and shortens messages without splitting a
 * UTF-8 character.
 */
#include <string_view>

#include "util/files.h"

namespace korvane::util {

bool isLikelyIPv4(std::string_view name) {
  int parts = 0;
  for (;;) {
    const size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    // An empty part is a leading, trailing or doubled dot, as in "1.2.3."; numbers are not held to
    // 255.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isPlaceholderServerName(std::string_view name) {
  return name.empty() || name == "localhost" || name == "_" ||
         name.find(':') != std::string_view::npos || isLikelyIPv4(name);
}

std::string truncateMessage(std::string_view text) {
  constexpr size_t kMax = 900;
  if (text.size() <= kMax) return std::string(text);
  // A three-byte character at 899 to 901 leaves text[900] a continuation byte, so n steps back to
  // 899.
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace korvane::util
