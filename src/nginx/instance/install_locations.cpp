// The fixed places nginx is looked for on this platform and the wildcard
// search over them.
#include <fnmatch.h>

#include "nginx/instance/binary_trust.h"
#include "nginx/instance/locator.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

using platform::env;

// Where packages, source builds, panels and OpenResty put nginx.
NginxLocations posixLocations() {
  return {
      .wellKnown = "/usr/sbin/nginx",
      .patterns =
          {
              "/usr/sbin/nginx",
              "/usr/local/nginx*/sbin/nginx",
              "/usr/local/sbin/nginx",
              "/opt/nginx*/sbin/nginx",
              "/www/server/nginx/sbin/nginx",
              "/usr/local/openresty*/nginx/sbin/nginx",
              "/opt/openresty*/nginx/sbin/nginx",
          },
  };
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// An unclosed class or a trailing escape makes the whole pattern bad.
bool isBadComponent(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i >= s.size()) return true;
    } else if (s[i] == '[') {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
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
  auto names = env().listDir(dir.empty() ? "." : dir);
  if (!names) return out;
  for (const auto& name : *names)
    if (::fnmatch(component.c_str(), name.c_str(), 0) == 0)
      out.push_back(platform::joinPath(dir, name));
  return out;
}

}  // namespace

NginxLocations defaultNginxLocations() { return posixLocations(); }

platform::Hook<NginxLocations()> nginxLocationsFunc{defaultNginxLocations};

std::vector<std::string> expandPattern(const std::string& pattern) {
  auto components = splitComponents(pattern);
  for (const auto& c : components)
    if (isBadComponent(c)) return {};
  std::vector<std::string> current = {platform::isAbsolutePath(pattern) ? "/" : ""};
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
  for (auto& path : current)
    if (!path.empty() && env().lstat(path)) matches.push_back(std::move(path));
  return matches;
}

std::string DetectNginxExecutable() {
  for (const auto& pattern : nginxLocationsFunc().patterns) {
    for (const auto& match : expandPattern(pattern)) {
      auto info = env().stat(match);
      if (!info || info->type == platform::FileType::Directory) continue;
      // What is returned here may become a command the agent runs.
      if (!checkNginxBinaryTrustFunc(match)) continue;
      return match;
    }
  }
  return "";
}

}  // namespace korvane::nginx
