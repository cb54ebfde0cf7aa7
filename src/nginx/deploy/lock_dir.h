// The lock directory beside an instance's configuration file: made by one
// non-recursive creation, so one transaction at a time holds it across
// processes, and left behind by a transaction that did not finish, so the
// next start knows to recover.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "nginx/deploy/journal.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kLockSuffix = ".brisval-lock";

// Config + ".brisval-lock".
std::string lockDirPath(const NginxSettings& s);
std::string lockJournalPath(const NginxSettings& s);

// Mode 0700; fails when anything exists at the path. The parent is flushed
// so the lock outlives a crash.
Status createLockDir(const std::string& dir);
// The directory and the files in it; gone already counts as removed.
Status removeLockDir(const std::string& dir);
// The same for any directory the transaction made (a backup directory).
Status removeFlatDirectory(const std::string& dir);

// Removes the lock directory on every way out, unless told to keep it.
class LockDirGuard {
 public:
  explicit LockDirGuard(std::string dir) : dir_(std::move(dir)) {}
  ~LockDirGuard() {
    if (!keep_) (void)removeLockDir(dir_);
  }
  LockDirGuard(const LockDirGuard&) = delete;
  LockDirGuard& operator=(const LockDirGuard&) = delete;
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  bool keep_ = false;
};

// The journal copy of an instance's lock: none when neither lock nor
// journal exists; "lock has no durable journal; inspect it manually" when
// only the lock does.
Result<std::optional<nginxJournal>> readLockJournal(const NginxSettings& s);

// Whether the process that wrote a journal may still be working on it: a
// live process with that id that is this agent's program (or whose program
// cannot be told). A reused id of another program does not count, and
// neither does our own: callers hold the transaction lock, so the journal is
// an earlier process's whose id was reused.
bool journalOwnerAlive(int pid);
// "transaction owner PID %d is still alive; stop that Agent before recovery".
Status checkJournalOwner(const nginxJournal& j);

}  // namespace korvane::nginx
