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

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the value of the first directive `name` begins: the name at the
// start of a line (blank lines and indentation before it allowed) and
// followed by white space; npos when there is none.
size_t directiveValueStart(const std::string& body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end >= body.size() || !isBlank(body[end])) continue;
    size_t before = at;
    while (before > 0 && isBlank(body[before - 1]) && body[before - 1] != '\n') --before;
    if (before != 0 && body[before - 1] != '\n') continue;
    size_t value = end;
    while (value < body.size() && isBlank(body[value])) ++value;
    return value;
  }
  return std::string::npos;
}

std::string directiveArgument(const std::string& body, std::string_view name) {
  const size_t at = directiveValueStart(body, name);
  return at == std::string::npos ? "" : readNginxArgument(body, at);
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

std::string readNginxArgument(std::string_view text, size_t at) {
  std::string out;
  const char quote = at < text.size() && (text[at] == '"' || text[at] == '\'') ? text[at++] : 0;
  bool closed = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\' && at + 1 < text.size()) {
      // An escaped quote or backslash stands for itself; any other pair stays
      // as written (Windows paths), and neither half ends the word.
      const char next = text[++at];
      if (next != '"' && next != '\'' && next != '\\') out += c;
      out += next;
      continue;
    }
    if (quote) {
      if (c == quote) {
        closed = true;
        ++at;
        break;
      }
      out += c;
      continue;
    }
    if (c == ';' || c == '{' || std::isspace(static_cast<unsigned char>(c))) break;
    out += c;
  }
  if (quote && !closed) return "";
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at >= text.size() || text[at] != ';') return "";
  return out;
}

ServerBlockFacts parseServerBlock(const std::string& body) {
  static const RE2 names(R"((?m)^\s*server_name\s+([^;]+);)");
  ServerBlockFacts facts;
  std::istringstream in(util::trimSpace(firstGroup(body, names)));
  for (std::string n; in >> n;) facts.names.push_back(n);
  facts.certPath = directiveArgument(body, "ssl_certificate");
  facts.keyPath = directiveArgument(body, "ssl_certificate_key");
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
