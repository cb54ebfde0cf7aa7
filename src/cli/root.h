// The command tree: parses the process arguments and runs one command.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::cli {

struct RootInfo {
  std::string version;
  std::string buildTime;
};

// A command's failure that the command has already printed: the process
// still ends with status 1, but nothing prints it again.
struct AlreadyReported : platform::ErrorDetail {};
Error alreadyReported(Error cause);

// A command called the wrong way: an unknown command or flag, an argument
// missing or too many, two flags that exclude each other. The command's
// usage follows its message.
struct UsageError : platform::ErrorDetail {};
Error usageError(std::string message);

// Parses args (program path first) and runs the command. A failure prints
// "Error: <message>" on standard error and is returned; the command's usage
// follows only a usage error, not a failure of the work itself.
Status ExecuteRoot(const std::vector<std::string>& args, const RootInfo& info);

// Whether the Windows shell (a double-click or a shortcut) started the
// process; never so on this platform.
extern platform::Hook<bool()> startedFromWindowsShellFunc;

}  // namespace korvane::cli
