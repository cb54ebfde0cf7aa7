// Standard input, read by one process-wide line reader: every prompt of the
// agent reads through it, unbuffered, so what a prompt did not ask for stays
// unread for the next one (or for a child process). Secrets are read
// without echo when standard input is a console.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

// One answer line without its line end (LF, then one CR); nullopt at the end
// of input before anything was read, or when the line exceeds max bytes (the
// rest of that line is read and dropped).
std::optional<std::string> readAnswerLine(size_t max);
// The same, trimmed of surrounding white space; "" at the end of input.
std::string readTrimmedAnswer();
// A secret answer: hidden on a console, trimmed; "" at the end of input.
std::string readSecretAnswer();

}  // namespace korvane::util
