/*
 * Cleans, converts and splits paths purely as text, so symbolic links play no part in how ".." is
 * resolved.
 */
#include "util/paths.h"

#include <vector>

#include "platform/env.h"

namespace korvane::util {

using platform::kPathSep;

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kPathSep;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes the end position so that the last part is handled; pos then becomes size +
  // 1 and ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find(kPathSep, pos);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the part before it unless that is itself a kept "..". With "/" as separator,
    // "a/../../b" gives "../b", while "/../b" gives "/b" because nothing lies above the root.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, kPathSep) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kPathSep;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string nativeSeparators(std::string_view path) {
  std::string out(path);
  if constexpr (kPathSep == '\\') {
    for (char& c : out)
      if (c == '/') c = '\\';
  }
  return out;
}

// The separator belongs to neither half, so a file directly under the root also gets an empty
// directory.
std::pair<std::string, std::string> pathDirBase(std::string_view path) {
  const size_t sep = path.rfind(kPathSep);
  if (sep == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, sep)), std::string(path.substr(sep + 1))};
}

}  // namespace korvane::util
