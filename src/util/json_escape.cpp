/*
 * Writes a quoted JSON string by copying the stretches between characters that need an escape.
 * asciiOnly lets a caller check that text qualifies, as appendEscapedAscii does not check it and
 * would copy bytes from 0x80 up unchanged.
 */
#include "util/json_escape.h"

namespace korvane::util {
namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

bool asciiOnly(std::string_view v) {
  for (unsigned char c : v)
    if (c >= 0x80) return false;
  return true;
}

void appendEscapedAscii(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (!needsEscape(c)) continue;
    // Flushes the run before this character; start then moves past it, so the raw character is not
    // copied.
    out.append(v.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // The tail after the last escape, or the whole text when nothing needed one.
  out.append(v.data() + start, v.size() - start);
  out += '"';
}

}  // namespace korvane::util
