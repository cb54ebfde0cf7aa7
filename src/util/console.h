// Attaching to the parent's console at start-up and releasing our own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::util {

struct AttachResult {
  bool attached = false;
  std::vector<std::string> rebound;  // "stdin", "stdout", "stderr"
  std::optional<Error> error;
};

AttachResult AttachParentConsole();
bool ReleaseOwnConsole();
// Creates the directory with its parents when it cannot be listed.
void ExistDir(const std::string& path);

}  // namespace korvane::util
