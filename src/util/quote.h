// Text escaping shared by the request token and the certificate messages:
// UTF-8 decoding that treats each bad byte on its own, JSON strings in the
// server's form and double-quoted texts with backslash escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::util {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct Rune {
  uint32_t code;
  size_t size;  // bytes used; 1 with kRuneError for a byte that starts no valid sequence
};
// The first character of s (s must not be empty).
Rune decodeRune(std::string_view s);
// UTF-8 of one code point.
void appendRune(std::string& out, uint32_t code);

// A JSON string literal with "<", ">", "&", U+2028 and U+2029 written as
// \u escapes and bytes that are not UTF-8 as \ufffd.
std::string jsonQuote(std::string_view s);

// A double-quoted text: quotes and backslashes escaped, \a \b \f \n \r \t \v,
// other control bytes and bytes that are not UTF-8 as \xNN, other
// non-printable characters as \uNNNN or \UNNNNNNNN.
std::string quoteText(std::string_view s);

}  // namespace korvane::util
