// Text from outside (a device's names and messages) shown or logged on one
// line: as it is, but for what quoteText escapes other than quotes and
// backslashes, so no control sequence reaches a terminal or starts a line.
#pragma once

#include <string>
#include <string_view>

namespace korvane::util {

std::string escapeControls(std::string_view s);

}  // namespace korvane::util
