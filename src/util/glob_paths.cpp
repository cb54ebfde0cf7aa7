/*
 * Expands a pattern one path component at a time. The pattern is split, each component is checked
 * for malformed syntax before the disk is read, and a list of base paths is carried from component
 * to component. Plain components are only joined on, so a missing one is not noticed until the
 * final lstat; the others are matched against a directory listing.
 */
#include "util/glob_paths.h"

#include <fnmatch.h>

#include <string_view>

#include "platform/env.h"

namespace korvane::util {
namespace {

using platform::env;

// A backslash counts as meta so that fnmatch gets to remove the escape; joined on as plain text,
// it would stay in the path.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// An unclosed class or a trailing escape makes the whole pattern bad.
bool isBadComponent(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i >= s.size()) return true;
    } else if (s[i] == '[') {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
      // A "]" right after the opening is a member of the class: in "[]a]" the search starts at
      // index 2 and closes at 3.
      if (j < s.size() && s[j] == ']') ++j;
      size_t close = s.find(']', j);
      if (close == std::string_view::npos) return true;
      i = close;
    }
  }
  return false;
}

std::vector<std::string> splitComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(platform::kPathSep, start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> matchIn(const std::string& dir, const std::string& component) {
  std::vector<std::string> out;
  // The base is empty at the start of a relative pattern, which means the current directory.
  auto names = env().listDir(dir.empty() ? "." : dir);
  if (!names) return out;
  for (const auto& name : *names)
    if (::fnmatch(component.c_str(), name.c_str(), FNM_PERIOD) == 0)
      out.push_back(platform::joinPath(dir, name));
  return out;
}

}  // namespace

std::vector<std::string> globPaths(const std::string& pattern) {
  auto components = splitComponents(pattern);
  for (const auto& c : components)
    if (isBadComponent(c)) return {};
  std::vector<std::string> current = {platform::isAbsolutePath(pattern) ? std::string(1, platform::kPathSep) : ""};
  for (const auto& component : components) {
    std::vector<std::string> next;
    for (const auto& base : current) {
      if (!hasMeta(component)) {
        next.push_back(platform::joinPath(base, component));
        continue;
      }
      auto found = matchIn(base, component);
      next.insert(next.end(), found.begin(), found.end());
    }
    current = std::move(next);
  }
  std::vector<std::string> matches;
  // lstat keeps a dangling link as a match. The empty path is what an empty pattern leaves.
  for (auto& path : current)
    if (!path.empty() && env().lstat(path)) matches.push_back(std::move(path));
  return matches;
}

}  // namespace korvane::util
