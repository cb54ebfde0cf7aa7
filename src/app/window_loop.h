// The heartbeat loop beside the window. With the working directory's loop
// lock it runs at once. Beside a daemon the window tries the lock again
// every shortest heartbeat interval (it does not hear the server's own
// while the daemon serves) and takes the loop over once the daemon has
// gone, so the host is not left without heartbeats while the window stays.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/cancel.h"
#include "platform/file_lock.h"

namespace korvane::app {

using HeartbeatLoop = std::function<void(platform::CancelToken, const std::string& version)>;

// Returns when the loop has returned, or once the token fires while the
// window waits for the lock.
void runWindowLoop(const platform::CancelToken& token, const std::string& version,
                   const HeartbeatLoop& loop, std::optional<platform::FileLock> held);

}  // namespace korvane::app
