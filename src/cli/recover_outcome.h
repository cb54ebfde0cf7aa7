// What "nginx-recover" and "service-recover" did: the interrupted
// transaction finished, nothing found to recover, or the lock of one that
// stopped before its journal was durable removed at the operator's word.
#pragma once

#include "agent/recovered.h"
#include "platform/error.h"

namespace korvane::cli {

enum class Recovery { Recovered, NothingToRecover, LockRemoved };

// Nothing found says so (nothing was checked either). A recovery refused
// for a lock without journal removes that lock and prints every path it
// removed; any other failure is returned as it is.
Result<Recovery> settleRecovery(const Result<agent::Recovered>& recovered);

}  // namespace korvane::cli
