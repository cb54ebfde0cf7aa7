// The command tree: parses the process arguments and runs one command.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::cli {

struct RootInfo {
  std::string version;
  std::string buildTime;
};

// Parses args (program path first) and runs the command. A parse failure or
// a failing command prints "Error: <message>" and the usage on standard
// error, and is returned.
Status ExecuteRoot(const std::vector<std::string>& args, const RootInfo& info);

}  // namespace korvane::cli
