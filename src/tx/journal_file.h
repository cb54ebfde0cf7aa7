// What every transaction journal needs whatever it records: reading it back
// as input (the agent acts on it as root), and telling whether the process
// that wrote it may still be at work. The journals of the file-change core
// and of IIS transactions all go through these.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::tx {

// The journal's text: a regular file (no link followed, no blocking open)
// of the agent's own account that nobody else may write, in a directory
// that passes checkOwnDirectory. Anything else was put there by someone
// else and is refused with its path.
Result<std::string> readJournalFile(const std::string& path, size_t cap);

// A mode read from a journal: the permission bits and nothing else.
inline uint32_t journalMode(uint32_t mode) { return mode & 0777; }

// Whether the process that wrote a journal at createdAt may still be working
// on it: a live process with that id that had started by then. A process
// that started later only reuses the id (after a reboot, say); our own id
// never counts, since callers hold the transaction lock, so no transaction
// of ours is in flight. Doubt (a start time that cannot be read) counts as
// alive.
bool journalOwnerAlive(int pid, platform::TimePoint createdAt);
// "transaction owner PID %d is still alive; stop that Agent before recovery".
Status checkJournalOwner(int pid, platform::TimePoint createdAt);

}  // namespace korvane::tx
