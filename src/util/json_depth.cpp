/*
 * Tracks bracket depth in a single pass with constant memory. It does not validate: mismatched
 * brackets and unclosed strings pass, and are left to the parser.
 */
#include "util/json_depth.h"

#include <string>

namespace korvane::util {

Status checkJsonNesting(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its brackets to the count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth)
        return fail("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored; the unsigned depth would wrap otherwise.
      --depth;
    }
  }
  return {};
}

}  // namespace korvane::util
