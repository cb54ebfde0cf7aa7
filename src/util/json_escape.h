// JSON text escaped byte for byte as the JSON library's writer escapes it,
// for writers that print large documents without building a tree.
#pragma once

#include <string>
#include <string_view>

namespace korvane::util {

bool asciiOnly(std::string_view v);

// ASCII text in double quotes; runs that need no escape are copied whole.
// Other text must go through the library, which also refuses bytes that are
// not UTF-8.
void appendEscapedAscii(std::string& out, std::string_view v);

}  // namespace korvane::util
