// POSIX access lists set on test files with the system's own setfacl, and
// the reason a test skips where the file system keeps none.
#pragma once

#include <optional>
#include <string>

namespace korvane::testing {

// Adds or changes entries ("u:nobody:rwx,m::r-x") on path. Empty on
// success, else why not.
std::string setAccessList(const std::string& path, const std::string& entries);

// Why access lists cannot be tried in this folder (no setfacl, or the file
// system keeps none); nothing when they can.
std::optional<std::string> accessListsUnsupported(const std::string& dir);

}  // namespace korvane::testing
