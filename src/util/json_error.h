// The text of a JSON library error without any of the input it read, so a
// reply or file holding keys or secrets cannot leak into a message.
#pragma once

#include <exception>
#include <string>

namespace korvane::util {

// "[json.exception.parse_error.101] parse error at line 1, column 9: ...;
// last read: '<input>'" -> "parse error at line 1, column 9: ...".
std::string jsonErrorText(const std::exception& e);

}  // namespace korvane::util
