// File-name patterns matched against the file system: "*", "?" and "[...]"
// within one path component, as the shell and nginx's "include" match them.
#pragma once

#include <string>
#include <vector>

namespace korvane::util {

// The existing paths a pattern names, sorted by name within each directory.
// A wildcard never matches a leading dot; empty components are skipped; a
// malformed pattern (an unclosed class, a trailing backslash) matches
// nothing. Links are listed, not followed into.
std::vector<std::string> globPaths(const std::string& pattern);

}  // namespace korvane::util
