// Unicode-aware white space and upper case for texts that operators paste:
// server addresses, host names and pairing codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::cli {

// Space separators, tabs, line breaks, NEL and no-break spaces.
bool isUnicodeSpace(uint32_t code);
// Characters that render as nothing but survive a copy from a web page.
bool isZeroWidth(uint32_t code);
// Letters with a single upper-case form in Latin, Greek, Cyrillic and the
// full-width Latin block; anything else is returned unchanged.
uint32_t toUpperRune(uint32_t code);

// The text without leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);
// UTF-8 of one code point.
void appendRune(std::string& out, uint32_t code);

}  // namespace korvane::cli
