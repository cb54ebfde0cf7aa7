/*
 * Walks the text rune by rune and stops at the first malformed byte; empty text counts as valid.
 */
#include "support/utf8_check.h"

#include "util/quote.h"

namespace korvane::testing {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto r = util::decodeRune(s);
    // Both halves are needed: the error rune properly encoded in the text has a larger size and
    // passes.
    if (r.code == util::kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace korvane::testing
