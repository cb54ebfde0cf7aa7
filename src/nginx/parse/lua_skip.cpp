/*
 * Finds the end of a Lua block without parsing Lua. skipLuaBlock counts braces and hands strings,
 * comments and long brackets to helpers that return the offset to resume at, so braces inside
 * those are not counted. Running out of text inside a string, long bracket or block is an error.
 */
#include "nginx/parse/lua_skip.h"

namespace korvane::nginx {
namespace {

// Offset of the byte after the quote that closes the Lua string opening at pos.
Result<size_t> skipLuaString(std::string_view text, size_t pos) {
  const char quote = text[pos];
  // A backslash takes the next byte with it, so an escaped quote does not close the string. A
  // backslash as the last byte moves i past the end, which is why the check below uses >=.
  size_t i = pos + 1;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size()) return fail("unclosed Lua string");
  return i + 1;
}

// Offset where a comment starting with "--" at pos stops; a line comment
// leaves its LF in place.
Result<size_t> skipLuaComment(std::string_view text, size_t pos) {
  const size_t body = pos + 2;
  // "--[[" opens a comment that may span lines, while "--[ x" has no long bracket and ends at the
  // LF.
  if (auto level = luaLongBracket(text, body)) return skipLuaLong(text, body, *level);
  const size_t lf = text.find('\n', body);
  return lf == std::string_view::npos ? text.size() : lf;
}

}  // namespace

std::optional<size_t> luaLongBracket(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  size_t i = pos + 1;
  while (i < text.size() && text[i] == '=') ++i;
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  // "[==[" at pos 0 leaves i at 3 and gives level 2; "[[" gives 0, which is still a value and not
  // nullopt.
  return i - pos - 1;
}

Result<size_t> skipLuaLong(std::string_view text, size_t pos, size_t level) {
  size_t from = pos + level + 2;
  while (from < text.size()) {
    const size_t close = text.find(']', from);
    if (close == std::string_view::npos) break;
    size_t i = close + 1;
    while (i < text.size() && i - close - 1 < level && text[i] == '=') ++i;
    if (i - close - 1 == level && i < text.size() && text[i] == ']') return i + 1;
    // Resumes one byte after the failed "]", not at i, because the byte that broke the match may
    // start the real close. With level 1, "]]=]" fails at the first "]" and closes from the
    // second.
    from = close + 1;
  }
  return fail("unclosed Lua long string");
}

Result<size_t> skipLuaBlock(std::string_view text, size_t pos) {
  // The opening brace lies before pos and is already counted.
  size_t depth = 1;
  size_t i = pos;
  while (i < text.size()) {
    Result<size_t> next = i + 1;
    switch (text[i]) {
      case '-':
        if (i + 1 < text.size() && text[i + 1] == '-') next = skipLuaComment(text, i);
        break;
      case '"':
      case '\'':
        next = skipLuaString(text, i);
        break;
      case '[':
        if (auto level = luaLongBracket(text, i)) next = skipLuaLong(text, i, *level);
        break;
      case '{':
        ++depth;
        break;
      case '}':
        // Returns the offset of the brace itself, not the one after it; the tokenizer builds its
        // "}" token from that offset.
        if (depth == 1) return i;
        --depth;
        break;
      default:
        break;
    }
    if (!next) return next;
    i = *next;
  }
  return fail("unclosed Lua block");
}

}  // namespace korvane::nginx
