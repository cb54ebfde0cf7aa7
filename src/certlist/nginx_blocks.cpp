// The import's own scan of an nginx configuration text: comments cut,
// server block bodies found by brace depth, the first server name and the
// certificate paths taken from each body.
#include <re2/re2.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "certlist/nginx_import.h"
#include "platform/env.h"
#include "util/trim.h"

namespace korvane::certlist {
namespace {

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The next "server" keyword at or after from; npos when none.
size_t findServerKeyword(const std::string& text, size_t from) {
  constexpr std::string_view kWord = "server";
  for (size_t at = text.find(kWord, from); at != std::string::npos;
       at = text.find(kWord, at + 1)) {
    const size_t end = at + kWord.size();
    if (at > 0 && wordChar(text[at - 1])) continue;
    if (end >= text.size() || wordChar(text[end])) continue;
    return at;
  }
  return std::string::npos;
}

std::string firstGroup(const std::string& body, const RE2& re) {
  std::string group;
  if (!RE2::PartialMatch(body, re, &group)) return "";
  return group;
}

}  // namespace

std::string stripNginxComments(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    out += line;
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::vector<std::string> extractServerBlocks(const std::string& raw) {
  const std::string text = stripNginxComments(raw);
  std::vector<std::string> bodies;
  size_t pos = 0;
  for (;;) {
    size_t at = findServerKeyword(text, pos);
    if (at == std::string::npos) break;
    size_t i = at + 6;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                               text[i] == '\n'))
      ++i;
    if (i >= text.size() || text[i] != '{') {
      pos = at + 6;
      continue;
    }
    int depth = 1;
    size_t j = i + 1;
    for (; j < text.size() && depth > 0; ++j) {
      if (text[j] == '{') ++depth;
      else if (text[j] == '}') --depth;
    }
    if (depth > 0) break;  // unterminated: what came before stands
    bodies.push_back(text.substr(i + 1, j - 1 - (i + 1)));
    pos = j;
  }
  return bodies;
}

std::string unescapeNginxValue(const std::string& value) {
  std::string v = util::trimSpace(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    out += v[i];
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
  }
  return out;
}

ServerBlockFacts parseServerBlock(const std::string& body) {
  static const RE2 names(R"((?m)^\s*server_name\s+([^;]+);)");
  static const RE2 cert(R"((?m)^\s*ssl_certificate\s+([^;]+);)");
  static const RE2 key(R"((?m)^\s*ssl_certificate_key\s+([^;]+);)");
  ServerBlockFacts facts;
  std::istringstream in(util::trimSpace(firstGroup(body, names)));
  for (std::string n; in >> n;) facts.names.push_back(n);
  facts.certPath = unescapeNginxValue(firstGroup(body, cert));
  facts.keyPath = unescapeNginxValue(firstGroup(body, key));
  return facts;
}

std::string findNginxPrefix(const std::string& file) {
  std::string dir = platform::dirName(file);
  for (int i = 0; i < 5; ++i) {
    if (platform::env().lstat(platform::joinPath(dir, "nginx.conf"))) return dir;
    std::string parent = platform::dirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

std::string resolveNginxCertPath(const std::string& file, const std::string& value) {
  if (platform::isAbsolutePath(value)) return value;
  std::string prefix = findNginxPrefix(file);
  if (prefix.empty()) prefix = "/etc/nginx";
  return std::filesystem::path(platform::joinPath(prefix, value)).lexically_normal().string();
}

}  // namespace korvane::certlist
