// What "nginx-recover" and "service-recover" did: the interrupted
// transaction finished, nothing found to recover, or the lock of one that
// stopped before its journal was durable (or after it was recovered) removed.
#pragma once

#include <string>

#include "agent/recovered.h"
#include "platform/error.h"

namespace korvane::cli {

// Words a finished recovery by what it checked.
using FinishedText = std::string (*)(const agent::Recovered& done);

// Prints what the recovery did: a finished one in `finished`'s words,
// nothing found (nothing was checked either), or each lock removed. A
// recovery refused for a lock without journal removes that lock and prints
// every path it removed, or prints once why the lock stays; any other
// failure is returned as it is.
Status settleRecovery(const Result<agent::Recovered>& recovered, FinishedText finished);

}  // namespace korvane::cli
