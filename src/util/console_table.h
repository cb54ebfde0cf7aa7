// Console tables: "+" at crossings, "-" rules, "|" between columns and on
// both sides, the header in capitals, long cells wrapped at word boundaries,
// numbers right-aligned.
#pragma once

#include <string>
#include <vector>

namespace korvane::util {

inline constexpr size_t kTableCellWidth = 30;

std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace korvane::util
