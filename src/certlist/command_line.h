// Splitting the reload command into words: blanks, tabs and line ends
// separate words outside double quotes; quotes only group (no escapes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::certlist {

std::vector<std::string> splitCommandLine(std::string_view text);

}  // namespace korvane::certlist
