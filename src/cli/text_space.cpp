/*
 * Tells invisible code points apart and maps lower-case letters to capitals by fixed range
 * arithmetic, one code point at a time, with no locale or state.
 */
#include "cli/text_space.h"

namespace korvane::cli {
namespace {

bool inRange(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

// Latin Extended-A and the like pair each capital with the next code point.
bool pairedLowerOdd(uint32_t c) {
  // The capital is the even one of each pair here, so 0x0101 becomes 0x0100. Blocks such as 0x0139
  // to 0x0148, where capitals are odd, must stay out.
  return (inRange(c, 0x0100, 0x012F) || inRange(c, 0x0132, 0x0137) ||
          inRange(c, 0x014A, 0x0177) || inRange(c, 0x0460, 0x0481) ||
          inRange(c, 0x048A, 0x04BF) || inRange(c, 0x04D0, 0x052F)) &&
         (c % 2 == 1);
}

}  // namespace

bool isZeroWidth(uint32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

uint32_t toUpperRune(uint32_t c) {
  if (inRange(c, 'a', 'z')) return c - 0x20;
  if (c < 0x80) return c;
  if ((inRange(c, 0xE0, 0xFE) && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (pairedLowerOdd(c)) return c - 1;
  // Final sigma, 0x03C2, is held back because subtracting 0x20 would give the unassigned 0x03A2.
  if (inRange(c, 0x03B1, 0x03C9) && c != 0x03C2) return c - 0x20;
  if (c == 0x03C2) return 0x03A3;
  if (inRange(c, 0x0430, 0x044F)) return c - 0x20;
  if (inRange(c, 0x0450, 0x045F)) return c - 0x50;
  if (inRange(c, 0xFF41, 0xFF5A)) return c - 0x20;
  return c;
}

}  // namespace korvane::cli
