// Standard input, read by one process-wide line reader: every prompt of the
// agent reads through it, unbuffered, so what a prompt did not ask for stays
// unread for the next one (or for a child process). Secrets are read
// without echo when standard input is a console.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::util {

extern platform::Hook<bool()> stdinIsConsoleFunc;
// One console line without echo, without its line end.
extern platform::Hook<Result<std::string>()> readHiddenLineFunc;

// Reads standard input directly, without a buffer of its own.
class StdinReader {
 public:
  // One byte; nullopt at the end of input.
  Result<std::optional<char>> readByte();
  // Up to and including LF, at most max bytes in all; "" at once at the end
  // of input.
  Result<std::string> readLine(size_t max);
};

// The process's reader.
StdinReader& stdinReader();

// Answers are read whole, at most this many bytes with the line end: a
// longer line is refused, never cut into pieces for the next prompts.
inline constexpr size_t kAnswerMax = 64 << 10;

enum class LineRead { Line, End, TooLong };
// One line into `line`, line end included. TooLong: the line had more than
// max bytes; it was read to its end and dropped.
LineRead readWholeLine(std::string& line, size_t max = kAnswerMax);

// Why a typed answer is refused, as a line to print: more than kAnswerMax
// bytes, or a control character (NUL, ESC, anything below the blank but tab,
// DEL) that must not reach the configuration or the local store.
std::string tooLongRefusal();
// Empty when the answer (without its line end) holds no control character.
std::string controlCharacterRefusal(std::string_view answer);

// One answer line without its line end (LF, then one CR); nullopt at the end
// of input before anything was read, or when the line exceeds max bytes (the
// rest of that line is read and dropped).
std::optional<std::string> readAnswerLine(size_t max);

// The prompt, then one answer without its line end; a refused line prints
// why and the prompt is asked again. nullopt at the end of input.
std::optional<std::string> askAnswer(std::string_view prompt);
// The same, trimmed of surrounding white space.
std::optional<std::string> askTrimmed(std::string_view prompt);
// A secret answer: hidden on a console, trimmed.
std::optional<std::string> askSecret(std::string_view prompt);

}  // namespace korvane::util
