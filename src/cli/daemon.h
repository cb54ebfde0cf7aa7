// The agent without a window: the heartbeat loop in the foreground until an
// interrupt or termination signal.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/hook.h"
#include "platform/cancel.h"

namespace korvane::cli {

// The loop the daemon runs (the heartbeat loop by default).
extern platform::Hook<void(platform::CancelToken, const std::string& version)> daemonLoopFunc;

// Returns once the loop has stopped: after the first signal and every
// running task, or at once on a host that is not paired. Beside the window's
// loop it waits for the window to close first; beside another daemon it
// fails at once.
Status RunDaemon(const std::string& version);

}  // namespace korvane::cli
