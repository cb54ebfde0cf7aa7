/*
 * Cleans the text rune by rune before truncateMessage cuts it, because each bad byte grows to a
 * three-byte U+FFFD and counts toward the limit.
 */
#include "util/report_text.h"

#include "util/files.h"
#include "util/quote.h"

namespace korvane::util {

std::string reportText(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    auto rune = decodeRune(text);
    if (rune.code == kRuneError && rune.size == 1)
      valid += "\xEF\xBF\xBD";
    else
      valid.append(text.substr(0, rune.size));
    text.remove_prefix(rune.size);
  }
  return truncateMessage(valid);
}

}  // namespace korvane::util
