// Capture of what an operation prints, and the operation log in "agent.log"
// that the progress dialog writes beside the diagnostic log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::gui {

using Operation = std::function<Status()>;
using LineCallback = std::function<void(const std::string& line)>;

// Runs op on the calling thread with everything printed through the
// process-wide output writer (colour lines included) going to a pipe; a
// reader thread hands each line, without colour codes, to onLine. Returns
// op's result, or the pipe's error (op then does not run). One capture at a
// time; the writer is restored on every way out.
Status RunWithCapture(const LineCallback& onLine, const Operation& op);

// "~/.korvane/logs/agent.log"; empty when the home directory is unknown.
std::string agentLogPath();

// Appends line and a line feed in one write; failures are dropped.
void AppendLog(std::string_view line);

}  // namespace korvane::gui
