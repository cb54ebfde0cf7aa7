// What "nginx-recover" and "service-recover" did: the interrupted
// transaction finished, or the lock of one that stopped before its journal
// was durable removed at the operator's word.
#pragma once

#include "platform/error.h"

namespace korvane::cli {

enum class Recovery { Recovered, LockRemoved };

// A recovery refused for a lock without journal removes that lock and
// prints every path it removed; any other failure is returned as it is.
Result<Recovery> settleRecovery(const Status& recovered);

}  // namespace korvane::cli
