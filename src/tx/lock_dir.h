// A lock directory: made by one non-recursive creation, so one transaction
// at a time holds it across processes, and left behind by a transaction
// that did not finish, so the next start knows to recover. Nothing here
// knows what the transaction changes; the file-change core and the IIS
// transaction both lock this way.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "tx/server.h"

namespace korvane::tx {

inline constexpr const char* kLockSuffix = ".brisval-lock";

// The lock of the server a file-change transaction drives (an nginx
// instance or a PEM service): Config + ".brisval-lock".
std::string lockDirPath(const Server& s);

// The lock of a transaction that keeps its journal in one file (an IIS
// binding): "<journal>.lock".
std::string journalLockPath(const std::string& journalPath);

// Mode 0700; fails when anything exists at the path. The parent is flushed
// so the lock outlives a crash.
Status createLockDir(const std::string& dir);
// The directory and the files in it; gone already counts as removed.
Status removeLockDir(const std::string& dir);
// The same for any directory the transaction made (a backup directory).
Status removeFlatDirectory(const std::string& dir);
// The named files of the directory, then the directory, which must then be
// empty. Returns the paths removed (one gone already is left out).
Result<std::vector<std::string>> removeFilesThenDir(const std::string& dir,
                                                    const std::vector<std::string>& names);

// A directory whose content the agent acts on as root: it must be a real
// directory of the agent's own account that nobody else may write to, else
// someone else may have put there what it holds.
Status checkOwnDirectory(const std::string& dir);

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
  void release() { keep_ = false; }
  bool kept() const { return keep_; }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  bool keep_ = false;
};

}  // namespace korvane::tx
