// White space at the ends of a text, Unicode's included, since much of what
// is trimmed was pasted from a web page or comes from the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::util {

// Space separators, tabs, line breaks, NEL and no-break spaces.
bool isUnicodeSpace(uint32_t code);
// The text without leading and trailing white space; bytes that are not
// UTF-8 are never white space.
std::string trimSpace(std::string_view text);

}  // namespace korvane::util
