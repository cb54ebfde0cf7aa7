/*
 * Decodes UTF-8 one character at a time and writes text back with unsafe or invisible characters
 * escaped. Both escaping loops step by the size decodeRune reports, so a bad byte costs one step
 * and the text after it is still read. An error code with size 1 marks such a byte; a correctly
 * encoded U+FFFD has size 3 and is treated as an ordinary character.
 */
#include "util/quote.h"
#include "util/shown_text.h"

#include "util/hex.h"

namespace korvane::util {
namespace {

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Non-ASCII characters that are controls, format characters, separators
// other than the plain blank, private-use characters or non-characters.
bool printableNonAscii(uint32_t r) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x061C, 0x061C},    {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x180E, 0x180E}, {0x1680, 0x1680},   {0x2000, 0x200F},    {0x2028, 0x202F}, {0x205F, 0x206F},
      {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kHidden)
    if (r >= range.lo && r <= range.hi) return false;
  return true;
}

// The backslash escapes both forms share; JSON lacks \a and \v.
const char* shortEscape(uint32_t code, bool json) {
  switch (code) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return json ? nullptr : "\\a";
    case '\v': return json ? nullptr : "\\v";
    default: return nullptr;
  }
}

}  // namespace

Rune decodeRune(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const Rune bad{kRuneError, 1};
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (inRange(b0, 0xC2, 0xDF)) {
    size = 2;
  } else if (inRange(b0, 0xE0, 0xEF)) {
    size = 3;
    // The second byte's limits tighten for four lead bytes: after 0xE0 and 0xF0 they exclude
    // overlong forms, after 0xED surrogates, and after 0xF4 codes above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (inRange(b0, 0xF0, 0xF4)) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < size || !inRange(b(1), lo, hi)) return bad;
  // The mask keeps the lead byte's payload bits, four for size 3. E2 82 AC gives 0x2, then 0x82,
  // then 0x20AC.
  uint32_t code = b0 & (0xFF >> (size + 1));
  code = (code << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (!inRange(b(i), 0x80, 0xBF)) return bad;
    code = (code << 6) | (b(i) & 0x3F);
  }
  return {code, size};
}

// The code must be a valid character: surrogates and values past U+10FFFF are not checked for.
void appendRune(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [code, size] = decodeRune(s.substr(i));
    std::string_view raw = s.substr(i, size);
    i += size;
    if (const char* esc = shortEscape(code, /*json=*/true)) {
      out += esc;
      continue;
    }
    // Other characters, including DEL and invisible ones, are copied as their original bytes.
    bool escape = code < 0x20 || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
                  code == 0x2029 || (code == kRuneError && size == 1);
    if (!escape) {
      out += raw;
      continue;
    }
    out += "\\u";
    // Four digits suffice, since each code that reaches this line is below 0x10000; a bad byte
    // arrives as 0xFFFD.
    appendHex(out, code, 4);
  }
  out += '"';
  return out;
}

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  size_t i = 0;
  while (i < s.size()) {
    auto [code, size] = decodeRune(s.substr(i));
    std::string_view raw = s.substr(i, size);
    i += size;
    // Writes the original byte, not the replacement code, so the output still shows what was
    // there: 0xFF becomes \xff.
    if (code == kRuneError && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    // Without surrounding quotes, a quote or backslash needs no escape and falls through to be
    // copied as it is.
    const bool mark = code == '"' || code == '\\';
    if (const char* esc = shortEscape(code, /*json=*/false); esc && (quoted || !mark)) {
      out += esc;
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      out += "\\x";
      // Two digits are enough, as the codes here are at most 0x7F.
      appendHex(out, code, 2);
    } else if (code < 0x80 || printableNonAscii(code)) {
      out += raw;
    } else if (code < 0x10000) {
      out += "\\u";
      appendHex(out, code, 4);
    } else {
      out += "\\U";
      appendHex(out, code, 8);
    }
  }
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, /*quoted=*/true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  appendEscaped(out, s, /*quoted=*/false);
  return out;
}

}  // namespace korvane::util
