/*
 * Turns a list of file changes into one transaction. Each target is snapshotted and checked
 * against what the caller expects of it, and the collected plan goes to the shared transaction
 * runner with the domain, the backup folder and the pruning step. The checks sit inside the plan
 * callback, so they see the files as they are when the runner asks for the plan, not when the
 * caller built the list. One refused file fails the whole plan.
 */
#include "nginx/managed/managed_tx.h"

#include "agent/deploy_errors.h"
#include "nginx/deploy/recovery.h"
#include "tx/backup_dirs.h"
#include "tx/file_tx.h"
#include "tx/journal.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using agent::NginxDeployError;

constexpr uint32_t kNewFileMode = 0644;

Result<tx::TxFile> snapshotChange(const fileChange& c) {
  auto f = tx::snapshotFile(c.Path, true);
  if (!f) return fail(NginxDeployError(reason::kWriteFailed, f.error()));
  if (c.MustBeNew && f->Exists)
    return fail(NginxDeployError(reason::kWriteFailed,
                                 Error(c.Path + " already exists; refusing to overwrite")));
  // A missing file counts as changed too: with a hash given there must be content to compare.
  if (!c.ExpectHash.empty() && (!f->Exists || util::digestText(f->Data) != c.ExpectHash))
    return fail(NginxDeployError(reason::kNginxConfigFailed,
                                 Error(c.Path + " changed since the last scan")));
  // With Mode 0 an existing 0600 file stays 0600 and a missing one gets 0644; a non-zero Mode wins
  // in both cases.
  uint32_t mode = c.Mode;
  if (mode == 0) mode = f->Exists ? f->Mode : kNewFileMode;
  // An existing file gets its old mode back on restore; a new one is
  // journalled with the mode it is given.
  if (!f->Exists) f->Mode = mode;
  return tx::TxFile{
      .before = std::move(*f), .content = c.Data, .mode = mode, .acl = c.ACL, .makeParent = true};
}

}  // namespace

Status runManagedTx(const NginxRunner& runner, const NginxVerifier& verifier,
                    const NginxSettings& settings, const std::string& domain,
                    const std::string& backupsDir, const std::vector<fileChange>& changes,
                    const std::string& fingerprint, const std::string& oldFingerprint) {
  // The callbacks hold references to this function's parameters, so this object must not outlive
  // the call.
  const tx::FileTx change{
      .settings = settings,
      .recoverCommand = nginxRecoverCommand(settings),
      .checkServer = validate,
      .domain = domain,
      .backupParent = backupsDir,
      .makeBackupParent = true,
      .plan = [&]() -> Result<tx::TxPlan> {
        tx::TxPlan plan{.fingerprint = fingerprint, .oldFingerprint = oldFingerprint};
        for (const auto& c : changes) {
          auto f = snapshotChange(c);
          if (!f) return fail(f.error());
          plan.files.push_back(std::move(*f));
        }
        return plan;
      },
      .testContext = "existing configuration does not pass nginx -t",
      .prune = [&] { pruneManagedBackups(backupsDir, kManagedBackupsKept); },
  };
  return tx::runFileTx(change, runner, verifier);
}

// A backup whose journal cannot be loaded never enters the list, so it neither counts towards keep
// nor is handed over for removal.
void pruneManagedBackups(const std::string& backupsDir, size_t keep) {
  std::vector<tx::ListedBackup> listed;
  for (auto& dir : tx::listBackupDirs(backupsDir)) {
    auto j = tx::loadJournal(platform::joinPath(dir, tx::kJournalFile));
    if (j) listed.push_back({std::move(dir), j->CreatedAt, tx::isFinishedState(j->State)});
  }
  tx::pruneOutnumbered(listed, keep);
}

}  // namespace korvane::nginx
