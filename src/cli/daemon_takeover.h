// A daemon held back by the window's loop: under a service manager it would
// be started again and again until the manager gave up, and nothing would
// send heartbeats once the window closed. It waits instead, as the window
// does beside a daemon.
#pragma once

#include "agent/loop_lock.h"
#include "platform/cancel.h"
#include "platform/error.h"

namespace korvane::cli {

// Says once that the window's loop runs and the daemon waits, then takes the
// loop lock once the window has let it go. Fails with the refusal of a
// daemon that took it first, or with platform::Stopped once the token fires.
Result<agent::LoopLock> waitForTheWindow(const platform::CancelToken& token,
                                         const Error& refused);

}  // namespace korvane::cli
