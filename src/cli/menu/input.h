// The menu's prompts over one line reader. End of input is an answer: every
// prompt reports it (nullopt) and its caller cancels its step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::cli {

class LineReader {
 public:
  virtual ~LineReader() = default;
  // One line as read, line end included; nullopt at the end of input or when
  // reading fails before anything was read.
  virtual std::optional<std::string> readRawLine() = 0;
};

// Standard input without a buffer of its own, so what a prompt does not read
// stays for the next prompt or a program started in between.
class StdinLineReader : public LineReader {
 public:
  std::optional<std::string> readRawLine() override;
};

class MenuInput {
 public:
  explicit MenuInput(LineReader& reader) : reader_(reader) {}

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
