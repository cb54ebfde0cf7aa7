// Line-level reading of the INI form, shared by the parser and by the writer,
// which checks that what it writes reads back unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config::syntax {

inline constexpr std::string_view kBlank = " \t\r\f\v";
inline constexpr std::string_view kTripleQuote = "\"\"\"";

std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);
std::string_view trim(std::string_view s);

// Lines split at "\n", each without one trailing "\r".
std::vector<std::string_view> splitLines(std::string_view text);

// The name of a header line that begins with "["; nullopt when there is no
// closing "]".
std::optional<std::string> sectionName(std::string_view line);

struct KeyStart {
  std::string name;
  std::string_view rest;  // after the delimiter
};
// The key name of a left-trimmed line and what follows its delimiter;
// nullopt when the line has no delimiter.
std::optional<KeyStart> keyStart(std::string_view line);

struct ValueRead {
  std::string value;
  size_t next = 0;        // first line after the value
  bool unclosed = false;  // began like a quoted form that never closed
};
// The value that begins with rest; a multi-line form or a continuation takes
// lines from lines[next] on.
ValueRead readValue(std::string_view rest, const std::vector<std::string_view>& lines,
                    size_t next);

}  // namespace korvane::config::syntax
