// Attaching to the parent's console at start-up and releasing our own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/hook.h"
#include "platform/system.h"

namespace korvane::util {

struct AttachResult {
  bool attached = false;
  std::vector<std::string> rebound;  // "stdin", "stdout", "stderr"
  std::optional<Error> error;
};

// The platform's console calls, replaceable so tests can play its part.
struct ConsoleCalls {
  platform::Hook<platform::AttachResult()> attach{platform::attachParentConsole};
  platform::Hook<bool(int)> isRedirected{platform::isRedirected};
  platform::Hook<Status(int)> reopen{platform::reopenOnConsole};
  platform::Hook<int()> processCount{platform::consoleProcessCount};
  platform::Hook<bool()> free{platform::freeConsole};
};
ConsoleCalls& consoleCalls();

AttachResult AttachParentConsole();
bool ReleaseOwnConsole();
// Creates the directory with its parents when there is no directory at path.
void ExistDir(const std::string& path);

}  // namespace korvane::util
