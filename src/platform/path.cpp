/*
 * Joins, splits and compares paths as text, without asking the file system, so links and ".." are
 * not resolved.
 */
#include "platform/env.h"

#include <algorithm>
#include <cctype>

namespace korvane::platform {

// One separator between the parts; a leading separator of b never makes it
// escape a.
std::string joinPath(std::string_view a, std::string_view b) {
  // With an empty a, b comes back unchanged, its leading separator included.
  if (a.empty()) return std::string(b);
  while (!b.empty() && b.front() == kPathSep) b.remove_prefix(1);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != kPathSep) out += kPathSep;
  out += b;
  return out;
}

// Like POSIX dirname: "a/b" -> "a", "a" -> ".", "/a" -> "/".
std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == kPathSep) path.remove_suffix(1);
  size_t slash = path.rfind(kPathSep);
  if (slash == std::string_view::npos) return ".";
  auto dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == kPathSep) dir.remove_suffix(1);
  return dir.empty() ? std::string(1, kPathSep) : std::string(dir);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == kPathSep) path.remove_suffix(1);
  size_t slash = path.rfind(kPathSep);
  // With trailing separators gone, "a/b/" gives "b". A path of one character is returned whole,
  // which keeps "/" from becoming an empty name.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == kPathSep; }

bool samePathText(std::string_view a, std::string_view b) {
  // Where case is not folded this is a plain byte comparison. Otherwise bytes are compared through
  // tolower, whose argument must not be a negative char, hence the casts.
  if constexpr (!kPathsFoldCase) return a == b;
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace korvane::platform
