// The heartbeat loop beside the window. With the working directory's loop
// lock it runs at once. Beside a daemon, or while something that is no lock
// file stands where the lock goes, the window tries the lock again every
// shortest heartbeat interval (it does not hear the server's own meanwhile)
// and takes the loop over once it can, so the host is not left without
// heartbeats while the window stays; its status line says why it sends none
// until then. A loop that found the host unpaired starts again once the
// window's wizard has paired it.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/cancel.h"

namespace korvane::app {

using HeartbeatLoop = std::function<void(platform::CancelToken, const std::string& version)>;

// Tries the lock at once, so that the window's status line says from the
// start whose loop runs, then runs the window's loop on the thread returned.
// That thread returns once the token fires; the lock goes with the loop.
std::thread startWindowLoop(const platform::CancelToken& token, const std::string& version,
                            HeartbeatLoop loop);

}  // namespace korvane::app
