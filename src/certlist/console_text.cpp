/*
 * Trims one trailing newline before printing, since callers pass both forms.
 */
#include "certlist/console_text.h"

namespace korvane::certlist {

void colorLine(util::Color c, std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  util::printColorLine(c, text);
}

}  // namespace korvane::certlist
