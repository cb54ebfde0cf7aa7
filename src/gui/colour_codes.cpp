/*
 * Copies text byte by byte and skips each complete colour sequence; an unfinished or malformed one
 * stays in the output as it is.
 */
#include "gui/colour_codes.h"

namespace korvane::gui {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the sequence starting at i, 0 when none starts there.
size_t sequenceAt(std::string_view s, size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  // For ESC "[0;31m" at i = 0, j stops at 6 on the 'm' and the length is 7.
  if (j < s.size() && isAsciiLetter(s[j])) return j + 1 - i;
  return 0;
}

}  // namespace

std::string stripColourCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = sequenceAt(text, i)) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace korvane::gui
