/*
 * Carries a file change from server checks to a committed journal, or back to the old files.
 * runFileTx holds the process mutex while runLocked takes the lock directory, asks for the plan,
 * tests the current configuration and makes the journal durable. runSteps then writes, tests,
 * reloads and optionally verifies, moving the journal's state forward as it goes. Its first
 * failure goes to rollback, which restores from the same journal. The lock guard is told to keep
 * the lock where recovery still has work to do.
 */
#include "tx/file_tx.h"

#include "agent/deploy_errors.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tx/backup_dirs.h"
#include "util/files.h"

namespace korvane::tx {
namespace {

namespace reason = agent::reason;
using agent::NginxDeployError;
using platform::env;

constexpr uint32_t kBackupsDirMode = 0700;
constexpr uint32_t kTargetDirMode = 0755;
constexpr uint32_t kBackupCopyMode = 0600;

// The reason code and cause of the step that failed; rollback reports this code when the old files
// are back.
struct StepFailure {
  const char* code;
  Error error;
};

// Changes the state in memory before saving it, so after a failed save the journal on disk can
// still hold the former state.
Status advanceJournal(Journal& j, const char* state) {
  j.State = state;
  return persistJournal(j, true);
}

// Runs before any target file is touched, so a failure here needs no rollback and the caller just
// returns it.
Result<Journal> prepareJournal(const FileTx& tx, const TxPlan& plan) {
  if (tx.makeBackupParent) {
    if (auto st = env().createDirs(tx.backupParent, kBackupsDirMode); !st)
      return fail(NginxDeployError(reason::kWriteFailed, st.error()));
  }
  auto dir = createBackupDir(tx.backupParent);
  if (!dir) return fail(NginxDeployError(reason::kWriteFailed, dir.error()));
  Journal j{.PID = platform::processes().currentPid(),
            .Domain = tx.domain,
            .Settings = tx.settings,
            .State = txstate::kPrepared,
            .BackupDir = *dir,
            .CreatedAt = platform::now(),
            .OldFingerprint = plan.oldFingerprint,
            .Fingerprint = plan.fingerprint,
            .Files = {}};
  for (const auto& f : plan.files) {
    // Keeps the old content and adds the hash of the new, so a restore can tell this transaction's
    // bytes from someone else's change.
    FileState state = f.before;
    state.AfterHash = util::digestText(f.content);
    state.AfterExists = true;
    j.Files.push_back(std::move(state));
  }
  // The pointers below refer into j.Files, which must not grow while they are in use. The order of
  // plan.files matters: certificate chain first, private key second.
  if (tx.copyOldPair && j.Files.size() >= 2) {
    for (auto [name, content] : {std::pair{"fullchain.pem", &j.Files[0].Data},
                                 std::pair{"privkey.pem", &j.Files[1].Data}}) {
      if (auto st = util::replaceAtomic(platform::joinPath(*dir, name), *content, kBackupCopyMode);
          !st)
        return fail(NginxDeployError(reason::kWriteFailed, st.error()));
    }
  }
  // Done before the first save and before the targets change, so a failure here leaves them as
  // they were.
  if (auto st = reserveJournalSpace(j, true); !st)
    return fail(NginxDeployError(reason::kWriteFailed, st.error()));
  if (auto st = persistJournal(j, true); !st)
    return fail(NginxDeployError(reason::kWriteFailed, st.error()));
  return j;
}

// Stops at the first failure, leaving earlier files already replaced; the caller's rollback puts
// those back from the journal.
Status writeFiles(const TxPlan& plan) {
  for (const auto& f : plan.files) {
    if (f.makeParent) {
      if (auto st = env().createDirs(platform::dirName(f.before.Path), kTargetDirMode); !st)
        return st;
    }
    if (auto st = util::replaceAtomicACL(f.before.Path, f.content, f.mode, f.acl); !st) return st;
  }
  return {};
}

// The first failure with its reason code; `reloading` turns true once the
// reload may have happened, so a rollback reloads too.
std::optional<StepFailure> runSteps(Journal& j, const TxPlan& plan, bool verify,
                                    const Runner& runner, const Verifier& verifier,
                                    bool& reloading) {
  if (auto st = writeFiles(plan); !st) return StepFailure{reason::kWriteFailed, st.error()};
  if (auto st = advanceJournal(j, txstate::kWritten); !st)
    return StepFailure{reason::kWriteFailed, st.error()};
  // Tests the new files on disk, so a configuration that fails never reaches the reload.
  if (auto st = runner(j.Settings, "test"); !st)
    return StepFailure{reason::kNginxConfigFailed, st.error()};
  // Set, and the state saved, before the reload runs. A crash in between then leaves a journal
  // that claims a reload too many rather than one that hides it.
  reloading = true;
  if (auto st = advanceJournal(j, txstate::kReloaded); !st)
    return StepFailure{reason::kWriteFailed, st.error()};
  if (auto st = runner(j.Settings, "reload"); !st)
    return StepFailure{reason::kReloadFailed, st.error()};
  if (verify) {
    if (auto st = verifier(j.Settings, j.Domain, j.Fingerprint); !st)
      return StepFailure{reason::kTlsVerifyFailed, st.error()};
  }
  return std::nullopt;
}

// Compares existence and content only. A missing file matches if it was also missing before; any
// other read error counts as a difference.
bool stillAsBefore(const Journal& j) {
  for (const auto& f : j.Files) {
    auto now = util::readDeployFile(f.Path);
    if (!now) {
      if (f.Exists || !platform::isNotFound(now.error())) return false;
      continue;
    }
    if (!f.Exists || now->content != f.Data) return false;
  }
  return true;
}

// Restores the journal's files; a failed restore keeps the lock for recovery.
Error rollback(const FileTx& tx, Journal& j, bool reloading, StepFailure failure,
               const Runner& runner, const Verifier& verifier, LockDirGuard& lock) {
  // The change is put back whatever the thread's stop: the restore's runs
  // keep their own time limits, and one the stop cut short would leave the
  // server locked.
  platform::ScopedThreadStop unstoppable{platform::CancelToken()};
  if (auto restored = restoreJournal(j, reloading, runner, verifier); !restored) {
    lock.keep();
    (void)advanceJournal(j, txstate::kRollbackFailed);
    return NginxDeployError(reason::kRollbackFailed,
                            Error(std::string(tx.failedWord) + " failed (" +
                                  failure.error.text() + "); restore failed (" +
                                  restored.error().text() + "); backup: " + j.BackupDir));
  }
  if (auto st = advanceJournal(j, txstate::kRolledBack); !st) {
    // With every file still as it was there is nothing to recover.
    if (!stillAsBefore(j)) {
      // The files differ from before and the journal could not record the outcome, so the lock
      // stays for recovery.
      lock.keep();
      return NginxDeployError(reason::kRollbackFailed, st.error());
    }
  }
  std::string restoredNote = "; previous files restored";
  if (tx.namesBackup) restoredNote += "; backup: " + j.BackupDir;
  return NginxDeployError(failure.code, Error::wrapIn("", std::move(failure.error), restoredNote));
}

Status runLocked(const FileTx& tx, const Runner& runner, const Verifier& verifier) {
  if (tx.checkServer) {
    if (auto st = tx.checkServer(tx.settings); !st)
      return fail(NginxDeployError(reason::kNginxConfigFailed, st.error()));
  }
  if (tx.beforeLock) {
    if (auto st = tx.beforeLock(); !st) return st;
  }
  // The mutex covers only this process; the lock directory also holds off other processes working
  // on the same server.
  const std::string lockDir = lockDirPath(tx.settings);
  if (auto st = createLockDir(lockDir); !st)
    return fail(NginxDeployError(
        reason::kDeployLocked,
        Error::wrap("deployment lock exists: " + lockDir + "; use `" + tx.recoverCommand +
                        "` after stopping the previous Agent",
                    st.error())));
  LockDirGuard lock(lockDir);

  // Planned only once the lock is held, so the snapshot of old files is not taken while another
  // holder of this lock is changing them.
  auto plan = tx.plan();
  if (!plan) return fail(plan.error());
  // Tests the configuration before any change, so a fault that was already there is not blamed on
  // the new files.
  if (auto st = runner(tx.settings, "test"); !st) {
    Error cause = tx.testContext.empty() ? st.error() : Error::wrap(tx.testContext, st.error());
    return fail(NginxDeployError(reason::kNginxConfigFailed, std::move(cause)));
  }
  // Leaves before a journal or backup directory exists, so an unchanged deployment adds nothing to
  // prune.
  if (tx.alreadyServed && tx.alreadyServed(*plan)) return {};

  auto journal = prepareJournal(tx, *plan);
  if (!journal) return fail(journal.error());
  bool reloading = false;
  // The TLS check runs only when the plan carries a fingerprint.
  if (auto failure =
          runSteps(*journal, *plan, !plan->fingerprint.empty(), runner, verifier, reloading))
    return fail(rollback(tx, *journal, reloading, std::move(*failure), runner, verifier, lock));
  if (auto st = advanceJournal(*journal, txstate::kCommitted); !st) {
    // The new files are already in place and reloaded, so nothing is rolled back here; the kept
    // lock leaves the unfinished journal to recovery.
    lock.keep();
    return fail(NginxDeployError(reason::kWriteFailed, Error::wrap(tx.commitFailed, st.error())));
  }
  // Comes after the commit, so older backups outlive any change that fails.
  if (tx.prune) tx.prune();
  return {};
}

}  // namespace

std::mutex& transactionLock() {
  static std::mutex mu;
  return mu;
}

// The callbacks, runner and verifier run with this mutex held. It is not recursive, so none of
// them may call runFileTx or take transactionLock again on this thread.
Status runFileTx(const FileTx& tx, const Runner& runner, const Verifier& verifier) {
  std::lock_guard hold(transactionLock());
  return runLocked(tx, runner, verifier);
}

}  // namespace korvane::tx
