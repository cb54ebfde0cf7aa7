/*
 * Trims by decoded character rather than by byte, since a space such as U+3000 takes three bytes
 * in UTF-8.
 */
#include "util/trim.h"

#include "util/quote.h"

namespace korvane::util {
namespace {

bool inRange(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

// A byte that starts no valid sequence stands alone and is never white space.
bool spaceAt(std::string_view s, size_t& size) {
  Rune r = decodeRune(s);
  // Set for either answer, as trimSpace also steps over what is not white space.
  size = r.size;
  return !(r.code == kRuneError && r.size == 1) && isUnicodeSpace(r.code);
}

}  // namespace

bool isUnicodeSpace(uint32_t c) {
  return inRange(c, 0x09, 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         inRange(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trimSpace(std::string_view text) {
  size_t begin = 0, size = 0;
  while (begin < text.size() && spaceAt(text.substr(begin), size)) begin += size;
  // Goes forward, moving end past each character that is no space: " a b " gives begin 1 and end
  // 4, and blank text an empty range.
  size_t end = begin;
  for (size_t i = begin; i < text.size(); i += size)
    if (!spaceAt(text.substr(i), size)) end = i + size;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace korvane::util
