// The one file-change transaction behind nginx bindings, "nginx:" records,
// PEM services and managed sites: under the server's lock directory the
// old content goes into a durable journal and a private backup directory
// before anything is written, the new files replace the old ones
// atomically, then test, reload and (with a certificate) a TLS check; any
// failure after the journal is durable puts the old files back. Recovery
// and rollback finish or undo such a journal with the same restore.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/recovered.h"
#include "platform/access_control.h"
#include "platform/error.h"
#include "tx/journal.h"
#include "tx/lock_dir.h"
#include "tx/server.h"

namespace korvane::tx {

// Serialises every transaction, recovery and rollback of this process.
std::mutex& transactionLock();

// One file of a change: as it is now and what it becomes.
struct TxFile {
  FileState before;  // from snapshotFile
  std::string content;
  uint32_t mode = 0600;                // written with
  int acl = platform::newFilePrivate;  // for a file that does not exist yet
  bool makeParent = false;             // create its directory (0755) when missing
};

struct TxPlan {
  std::vector<TxFile> files;  // in writing order
  std::string fingerprint;    // of the certificate installed; empty: no TLS check
  std::string oldFingerprint;
};

// A flavour of the transaction: what it changes and how it words failures.
// Every error the callbacks but checkServer return must already be an
// NginxDeployError.
struct FileTx {
  Server settings;
  // The operator's command that settles this server's lock, named when the
  // lock is found taken.
  std::string recoverCommand;
  // The server's own checks, first under the transaction lock; a failure
  // counts as a configuration failure. None: no check.
  std::function<Status(const Server&)> checkServer;
  std::string domain;
  std::string backupParent;
  bool makeBackupParent = false;  // create it (0700, with parents) when missing
  // Copies of the first two files' old content as "fullchain.pem" and
  // "privkey.pem" in the backup directory.
  bool copyOldPair = false;
  std::function<Status()> beforeLock;    // checks after checkServer
  std::function<Result<TxPlan>()> plan;  // under the lock
  std::string testContext;               // wraps a failure of the first test
  // After the first test: true means the change is already served.
  std::function<bool(const TxPlan&)> alreadyServed;
  const char* failedWord = "change";  // "<word> failed (...); restore failed (...)"
  bool namesBackup = false;           // "previous files restored; backup: <dir>"
  const char* commitFailed = "change applied but journal commit failed";
  std::function<void()> prune;  // after the commit
};

// Takes the transaction lock for its whole run.
Status runFileTx(const FileTx& tx, const Runner& runner, const Verifier& verifier);

// Puts every file of the journal back as it was before the change, after
// checking that none was changed by anyone else (a file that already holds
// its old bytes is left alone); then tests, and when the change had reached
// its reload, reloads and checks the old certificate.
Status restoreJournal(const Journal& j, bool reloaded, const Runner& runner,
                      const Verifier& verifier);

// What recovery must know of the journal it finds in a lock directory.
struct RecoveryChecks {
  // The journal's settings name the server being recovered.
  std::function<bool(const Server& journal)> sameInstance;
  // Every path the journal names belongs there (checkJournalTargets).
  std::function<Status(const Journal&)> targets;
  // The operator's command that settles the lock, named when only the
  // operator can.
  std::string recoverCommand;
};

// Finishes the transaction whose lock directory the settings name, under
// the transaction lock: a committed one is checked over TLS, any other is
// restored with a reload; then the journal is marked "recovered" and the
// lock removed. It reports which checks it made: a journal without
// fingerprint leaves TLS unchecked. The server's record is checked first (a binary or
// configuration that is not there fails); then without a lock there is
// nothing to do. Every failure keeps the lock; a lock without journal
// (LockWithoutJournal) is the operator's to remove.
Result<agent::Recovered> recoverFileTx(const Server& s, const RecoveryChecks& checks, const Runner& runner,
                     const Verifier& verifier);

// How long a lock directory without journal must have been left unchanged
// before the operator may remove it: longer than any transaction takes to
// make its journal durable.
inline constexpr auto kLockSettleAge = std::chrono::minutes(5);

// The operator's removal of a lock directory without journal, under the
// transaction lock: its files, then the directory. Refused once a journal
// is there, or while the directory changed within kLockSettleAge. Returns
// the paths removed, the directory last.
Result<std::vector<std::string>> removeLockWithoutJournal(const std::string& dir);

}  // namespace korvane::tx
