// Text fit for what the agent reports to the server.
#pragma once

#include <string>
#include <string_view>

namespace korvane::util {

// Bytes that are not UTF-8 replaced, then cut to at most 900 bytes at a
// character boundary.
std::string reportText(std::string_view text);

}  // namespace korvane::util
