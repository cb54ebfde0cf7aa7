#include "certlist/command_line.h"

namespace korvane::certlist {

std::vector<std::string> splitCommandLine(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  // Byte-wise is enough: the separators and the quote are ASCII, and UTF-8
  // never uses ASCII bytes inside a multi-byte character.
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

}  // namespace korvane::certlist
