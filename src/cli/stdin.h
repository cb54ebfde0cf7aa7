// Standard input for secrets: whether it is a console, a hidden console
// line, and unbuffered reads that leave everything after what was asked
// for unread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::cli {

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

}  // namespace korvane::cli
