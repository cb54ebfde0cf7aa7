// Lexical path helpers in the platform's separator: no file is looked at.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korvane::util {

// Repeated separators, "." and resolvable ".." removed; "" becomes ".".
std::string cleanPath(std::string_view path);
// On Windows both separators become the native one; elsewhere the text stays
// as it is, since a backslash is an ordinary file-name character there.
std::string nativeSeparators(std::string_view path);
// Split at the last separator: ("a/b", "c") for "a/b/c"; ("", path) without one.
std::pair<std::string, std::string> pathDirBase(std::string_view path);

}  // namespace korvane::util
