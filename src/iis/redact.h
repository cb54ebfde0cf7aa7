// Hides a secret in text that a script printed: the secret itself in any
// letter case and with blanks, line breaks or NULs between its characters
// (a character list, or UTF-16 shown byte by byte), and its Base64 (standard
// or URL alphabet) of UTF-8 or UTF-16LE bytes.
#pragma once

#include <string>
#include <string_view>

namespace korvane::iis {

inline constexpr const char* kRedacted = "[redacted]";

std::string redactSecret(std::string_view text, const std::string& secret);

}  // namespace korvane::iis
