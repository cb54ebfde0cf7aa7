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

// Parses args (program path first) and runs the command. A parse failure or
// a failing command prints "Error: <message>" and the command's usage on
// standard error, and is returned.
Status ExecuteRoot(const std::vector<std::string>& args, const RootInfo& info);

// Whether the Windows shell (a double-click or a shortcut) started the
// process; never so on this platform.
extern platform::Hook<bool()> startedFromWindowsShellFunc;

}  // namespace korvane::cli
