#include "nginx/parse/config_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "nginx/parse/lua_skip.h"

namespace korvane::nginx {
namespace {

constexpr std::string_view kLuaSuffix = "_by_lua_block";

enum ByteKind : uint8_t {
  kPlain,   // part of a word as it stands
  kStop,    // whitespace, "{", "}", ";" or "#": ends an unquoted word
  kEscape,  // a quote or a backslash: the word's text differs from its bytes
  kDollar,  // may open "${...}"
};

constexpr std::array<uint8_t, 256> kKinds = [] {
  std::array<uint8_t, 256> k{};
  for (unsigned char c : std::string_view(" \t\r\n{};#")) k[c] = kStop;
  for (unsigned char c : std::string_view("\"'\\")) k[c] = kEscape;
  k['$'] = kDollar;
  return k;
}();

uint8_t kindOf(char c) { return kKinds[static_cast<unsigned char>(c)]; }

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A Lua body follows a "{" whose preceding token names a *_by_lua_block directive.
bool opensLuaBody(const std::vector<nginxToken>& tokens) {
  if (tokens.size() < 2) return false;
  return tokens[tokens.size() - 2].value.ends_with(kLuaSuffix);
}

// Offset just past the "}" that closes "${" at pos.
Result<size_t> skipVariable(std::string_view text, size_t pos) {
  const size_t close = text.find('}', pos + 2);
  if (close == std::string_view::npos) return fail("unclosed nginx variable");
  return close + 1;
}

bool opensVariable(std::string_view text, size_t pos) {
  return pos + 1 < text.size() && text[pos + 1] == '{';
}

// Builds a word whose text loses quotes or backslashes; word already holds
// the bytes before pos. Returns where the word stopped.
Result<size_t> lexEscapedWord(std::string_view text, size_t pos, std::string& word) {
  const size_t n = text.size();
  char quote = 0;
  while (pos < n) {
    const char c = text[pos];
    if (c == '\\') {
      word += pos + 1 < n ? text[pos + 1] : c;
      pos += 2;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        ++pos;
        continue;
      }
      size_t run = pos;
      while (run < n && text[run] != quote && text[run] != '\\') ++run;
      word.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++pos;
      continue;
    }
    if (c == '$' && opensVariable(text, pos)) {
      auto close = skipVariable(text, pos);
      if (!close) return close;
      word.append(text.substr(pos, *close - pos));
      pos = *close;
      continue;
    }
    if (kindOf(c) == kStop) break;
    size_t run = pos + 1;
    while (run < n && kindOf(text[run]) == kPlain) ++run;
    word.append(text.substr(pos, run - pos));
    pos = run;
  }
  if (quote != 0) return fail("unclosed nginx quote");
  return std::min(pos, n);
}

// Appends the word that begins at pos and returns where it stopped. Most
// words are their own bytes and are copied in one piece.
Result<size_t> lexWord(std::string_view text, size_t pos, std::vector<nginxToken>& tokens) {
  const size_t n = text.size();
  size_t i = pos;
  while (i < n) {
    const uint8_t kind = kindOf(text[i]);
    if (kind == kPlain) {
      ++i;
    } else if (kind == kDollar) {
      if (!opensVariable(text, i)) {
        ++i;
        continue;
      }
      auto close = skipVariable(text, i);
      if (!close) return close;
      i = *close;
    } else if (kind == kStop) {
      break;
    } else {
      std::string word(text.substr(pos, i - pos));
      auto stop = lexEscapedWord(text, i, word);
      if (!stop) return stop;
      tokens.push_back({std::move(word), static_cast<int64_t>(pos), static_cast<int64_t>(*stop)});
      return *stop;
    }
  }
  tokens.push_back({std::string(text.substr(pos, i - pos)), static_cast<int64_t>(pos),
                    static_cast<int64_t>(i)});
  return i;
}

}  // namespace

Result<std::vector<nginxToken>> lexNginx(std::string_view text) {
  std::vector<nginxToken> tokens;
  tokens.reserve(text.size() / 8 + 4);
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const char c = text[pos];
    if (isWhitespace(c)) {
      ++pos;
    } else if (c == '#') {
      const size_t lf = text.find('\n', pos);
      pos = lf == std::string_view::npos ? n : lf;
    } else if (c == '{' || c == '}' || c == ';') {
      tokens.push_back({std::string(1, c), static_cast<int64_t>(pos), static_cast<int64_t>(pos + 1)});
      ++pos;
      if (c == '{' && opensLuaBody(tokens)) {
        auto close = skipLuaBlock(text, pos);
        if (!close) return std::unexpected(close.error());
        tokens.push_back({"}", static_cast<int64_t>(*close), static_cast<int64_t>(*close + 1)});
        pos = *close + 1;
      }
    } else {
      auto stop = lexWord(text, pos, tokens);
      if (!stop) return std::unexpected(stop.error());
      pos = *stop;
    }
  }
  return tokens;
}

}  // namespace korvane::nginx
