// The menu's prompts over one line reader. End of input is an answer: every
// prompt reports it (nullopt) and its caller cancels its step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/stdin_lines.h"

namespace korvane::cli {

class LineReader {
 public:
  virtual ~LineReader() = default;
  // One whole line into `line`, line end included. End: the end of input or
  // a failed read before anything was read. TooLong: the line exceeded the
  // reader's bound and was dropped whole.
  virtual util::LineRead readRawLine(std::string& line) = 0;
};

// The process's one reader of standard input with its bound, so what a
// prompt does not read stays for the next prompt or a program started in
// between.
class StdinLineReader : public LineReader {
 public:
  util::LineRead readRawLine(std::string& line) override;
};

class MenuInput {
 public:
  explicit MenuInput(LineReader& reader) : reader_(reader) {}

  // A refused line (too long, or holding a control character) prints why and
  // the prompt is asked again.
  std::optional<std::string> readLine(std::string_view prompt);
  std::optional<int64_t> readChoice(int64_t low, int64_t high, std::string_view prompt);
  std::optional<std::string> readNonEmpty(std::string_view prompt);
  std::optional<std::string> readWithDefault(std::string_view prompt, const std::string& def);
  // End of input answers with the default.
  bool askYesNo(std::string_view question, bool def);
  // False at the end of input.
  bool pressEnterToContinue();

 private:
  LineReader& reader_;
};

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace korvane::cli
