/*
 * Drives a file change forward and, when a step fails, back again. runTxSteps stops at the first
 * failure and pairs it with a reason code; rollbackTx takes that failure, restores the files
 * through restoreJournal and builds the final error. The reloading flag set by the first must be
 * passed to the second.
 */
#include "nginx/deploy/transaction_steps.h"

#include <string>

#include "agent/deploy_errors.h"

namespace korvane::nginx {

namespace reason = agent::reason;

// The state changes in memory first, so it stays set even when the write fails.
Status advanceJournal(nginxJournal& j, const char* state) {
  j.State = state;
  return persistJournal(j, true);
}

std::optional<StepFailure> runTxSteps(nginxJournal& j, const TxSteps& steps,
                                      const NginxRunner& runner, const NginxVerifier& verifier,
                                      bool& reloading) {
  if (auto st = steps.write(); !st) return StepFailure{reason::kWriteFailed, st.error()};
  if (auto st = advanceJournal(j, txstate::kWritten); !st)
    return StepFailure{reason::kWriteFailed, st.error()};
  // The test runs with the new files in place; a failure here leaves reloading false, so the
  // rollback skips the reload.
  if (auto st = runner(j.Settings, "test"); !st)
    return StepFailure{reason::kNginxConfigFailed, st.error()};
  // Set before the journal write and the reload, because a reload that reports failure may still
  // have taken effect.
  reloading = true;
  if (auto st = advanceJournal(j, txstate::kReloaded); !st)
    return StepFailure{reason::kWriteFailed, st.error()};
  if (auto st = runner(j.Settings, "reload"); !st)
    return StepFailure{reason::kReloadFailed, st.error()};
  if (steps.verify) {
    if (auto st = verifier(j.Settings, j.Domain, j.Fingerprint); !st)
      return StepFailure{reason::kTlsVerifyFailed, st.error()};
  }
  return std::nullopt;
}

Error rollbackTx(nginxJournal& j, bool reloading, StepFailure failure, const NginxRunner& runner,
                 const NginxVerifier& verifier, LockDirGuard& lock, RollbackWording wording) {
  if (auto restored = restoreJournal(j, reloading, runner, verifier); !restored) {
    // The lock stays, and the journal result is ignored so that the restore error is the one
    // reported.
    lock.keep();
    (void)advanceJournal(j, txstate::kRollbackFailed);
    return agent::NginxDeployError(reason::kRollbackFailed,
                       Error(std::string(wording.failed) + " failed (" + failure.error.text() +
                             "); restore failed (" + restored.error().text() +
                             "); backup: " + j.BackupDir));
  }
  // The files are back but the journal could not record it, so this also counts as a failed
  // rollback.
  if (auto st = advanceJournal(j, txstate::kRolledBack); !st) {
    lock.keep();
    return agent::NginxDeployError(reason::kRollbackFailed, st.error());
  }
  std::string restoredNote = "; previous files restored";
  if (wording.namesBackup) restoredNote += "; backup: " + j.BackupDir;
  // After a clean rollback the code of the original failure is kept, so the caller learns which
  // step went wrong.
  return agent::NginxDeployError(failure.code, Error::wrapIn("", std::move(failure.error), restoredNote));
}

}  // namespace korvane::nginx
