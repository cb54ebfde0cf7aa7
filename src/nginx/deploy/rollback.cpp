/*
 * Lists a binding's backups and rolls the binding back to the files saved in one of them. A
 * rollback resolves the binding, picks a journal and checks its paths and old certificate, then
 * runs under the transaction lock as a transaction of its own. That part takes the lock directory,
 * journals the present files, restores the chosen journal and marks both journals. If the restore
 * fails, the new journal serves to put the present files back.
 */
#include "nginx/deploy/rollback.h"

#include <functional>
#include <mutex>

#include "nginx/deploy/journal_targets.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/command.h"
#include "nginx/instance/tls_verify.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tx/backup_dirs.h"
#include "tx/file_tx.h"
#include "tx/lock_dir.h"
#include "tx/pair_tx.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::nginx {
namespace {

using platform::baseName;
using platform::dirName;

Result<NginxBinding> authorizedBinding(const std::string& domain, const std::string& bindingID) {
  auto found = findNginxBinding(domain, bindingID);
  if (!found) return fail(found.error());
  if (!*found) return fail(kNoAuthorizedBinding);
  return std::move(**found);
}

std::string backupID(const tx::Journal& j) { return baseName(cleanPath(j.BackupDir)); }

bool isBackupID(const std::string& id) {
  // Equality with its own base name holds only for a single path component, so "a/b" is refused.
  return baseName(id) == id && id.starts_with(tx::kBackupDirPrefix);
}

Result<tx::Journal> chosenBackup(const NginxBinding& b, const std::string& id) {
  // The id is compared with the backups listed for this binding and never joined into a path.
  for (auto& j : tx::matchingPairBackups(b.CertPath, b.Domain, b.Settings))
    if (backupID(j) == id) return std::move(j);
  return fail("backup does not belong to this binding");
}

// A first deployment had no old pair: rolling it back removes its files.
Status checkOldPair(const tx::Journal& j) {
  if (j.Files.size() < 2 || !j.Files[0].Exists || !j.Files[1].Exists) return {};
  auto leaf = util::validateDeployCertificate(j.Domain, j.Files[0].Data, j.Files[1].Data);
  if (!leaf) return failWrap("backup certificate is no longer valid for this domain", leaf.error());
  return {};
}

// The rollback's own journal: the files as they are now, on their way back
// to what they held before the chosen deployment.
Result<tx::Journal> rollbackJournal(const tx::Journal& chosen, const std::string& backupDir) {
  // The fingerprints swap roles: if the deployment went from A to B, this journal goes from B to
  // A.
  tx::Journal j{.PID = platform::processes().currentPid(),
                .Domain = chosen.Domain,
                .Settings = chosen.Settings,
                .State = tx::txstate::kPrepared,
                .BackupDir = backupDir,
                .CreatedAt = platform::now(),
                .OldFingerprint = chosen.Fingerprint,
                .Fingerprint = chosen.OldFingerprint,
                .Files = {}};
  for (const auto& f : chosen.Files) {
    auto now = tx::snapshotFile(f.Path, false);
    if (!now) return fail(now.error());
    // The present content must still be what the chosen deployment wrote, or the restore would
    // overwrite a later change.
    if (util::digestText(now->Data) != f.AfterHash)
      return fail("backup is stale: " + f.Path + " changed since this deployment");
    // The snapshot supplies the "before" half and the chosen journal's old state the "after" half.
    // A file that the deployment created has Exists false there, so here AfterExists becomes
    // false.
    now->AfterHash = util::digestText(f.Data);
    now->AfterExists = f.Exists;
    j.Files.push_back(std::move(*now));
  }
  return j;
}

// Puts back what the failed rollback found; when that fails too the lock
// stays for recovery.
Error undoRollback(tx::Journal& undo, Error failure, const NginxRunner& runner,
                   const NginxVerifier& verifier, tx::LockDirGuard& lock) {
  // Even when this succeeds the original failure is returned, because the requested rollback did
  // not take place; the guard then removes the lock.
  auto undone = tx::restoreJournal(undo, true, runner, verifier);
  if (undone) return failure;
  // Set before the journal is written, so the lock stays even if that write fails.
  lock.keep();
  undo.State = tx::txstate::kRollbackFailed;
  (void)tx::persistJournal(undo, true);
  return Error::join({std::move(failure), undone.error()});
}

// A deployment that applied a plan made the site HTTPS; after its rollback
// the binding no longer fits the site.
Status forgetBinding(const std::string& id) {
  return updateNginxRegistry([&](nginxRegistry& r) -> Status {
    r.Bindings.erase(id);
    return {};
  });
}

Status rollbackLocked(const NginxBinding& b, tx::Journal& chosen, const NginxRunner& runner,
                      const NginxVerifier& verifier) {
  const std::string lockDir = tx::lockDirPath(b.Settings);
  if (auto st = tx::createLockDir(lockDir); !st) return st;
  // Made only after the creation succeeded: an earlier guard would, on a failed creation, remove a
  // lock directory that another transaction holds.
  tx::LockDirGuard lock(lockDir);
  auto dir = tx::createBackupDir(dirName(b.CertPath));
  if (!dir) return fail(dir.error());
  auto undo = rollbackJournal(chosen, *dir);
  if (!undo) return fail(undo.error());
  // Must succeed before the restore touches a file, so that an interruption leaves a journal of
  // the present files in both places.
  if (auto st = tx::persistJournal(*undo, true); !st) return st;
  if (auto st = tx::restoreJournal(chosen, true, runner, verifier); !st)
    return fail(undoRollback(*undo, st.error(), runner, verifier, lock));
  undo->State = tx::txstate::kCommitted;
  if (auto st = tx::persistJournal(*undo, true); !st) {
    // The files are already back, but the journal on disk may not say committed yet, so the lock
    // is kept for recovery to settle.
    lock.keep();
    return st;
  }
  // The chosen journal is updated in its backup directory only, since the lock copy belongs to
  // undo. The rollback is already committed, so a failed write does not change the result.
  chosen.State = tx::txstate::kManualRollback;
  (void)tx::persistJournal(chosen, false);
  // Two files are the certificate and key, and the binding stays; a third means the configuration
  // went back too.
  if (chosen.Files.size() >= 3) return forgetBinding(b.ID);
  return {};
}

}  // namespace

nlohmann::ordered_json toJson(const NginxBackupInfo& b) {
  nlohmann::ordered_json j;
  j["id"] = b.ID;
  j["createdAt"] = util::formatTimeJSON(b.CreatedAt);
  j["state"] = b.State;
  j["domain"] = b.Domain;
  return j;
}

Result<std::vector<NginxBackupInfo>> ListNginxBackups(const std::string& domain,
                                                      const std::string& bindingID) {
  auto b = authorizedBinding(domain, bindingID);
  if (!b) return fail(b.error());
  // Keeps transactions that take the same lock from changing the backups while they are read.
  std::lock_guard hold(tx::transactionLock());
  std::vector<NginxBackupInfo> out;
  for (const auto& j : tx::matchingPairBackups(b->CertPath, b->Domain, b->Settings))
    out.push_back({backupID(j), j.CreatedAt, j.State, j.Domain});
  return out;
}

Status rollbackNginxWith(const std::string& domain, const std::string& bindingID,
                         const std::string& backupID, const NginxRunner& runner,
                         const NginxVerifier& verifier) {
  auto b = authorizedBinding(domain, bindingID);
  if (!b) return fail(b.error());
  if (!isBackupID(backupID)) return fail("invalid backup ID");
  auto chosen = chosenBackup(*b, backupID);
  if (!chosen) return fail(chosen.error());
  // A journal planted beside the certificate must not steer the restore.
  if (auto st = checkBindingJournal(*chosen, b->CertPath, b->KeyPath, b->ConfigPath); !st)
    return st;
  // Runs before the lock directory or any file is touched, so a refusal leaves nothing to undo.
  if (auto st = checkOldPair(*chosen); !st) return st;
  std::lock_guard hold(tx::transactionLock());
  return rollbackLocked(*b, *chosen, runner, verifier);
}

Status RollbackNginx(const std::string& domain, const std::string& bindingID,
                     const std::string& backupID) {
  return rollbackNginxWith(domain, bindingID, backupID, std::cref(runNginxFunc),
                           std::cref(verifyNginxTLSFunc));
}

}  // namespace korvane::nginx
