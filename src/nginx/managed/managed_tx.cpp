#include "nginx/managed/managed_tx.h"

#include <algorithm>
#include <mutex>

#include "agent/deploy_errors.h"
#include "nginx/deploy/journal.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/deploy/transaction_steps.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using platform::env;

constexpr uint32_t kNewFileMode = 0644;
constexpr uint32_t kTargetDirMode = 0755;
constexpr uint32_t kBackupsDirMode = 0700;

// The journal records of the changes and the mode each file is written with.
struct Snapshot {
  std::vector<nginxFileState> files;
  std::vector<uint32_t> modes;
};

Result<Snapshot> snapshotChanges(const std::vector<fileChange>& changes) {
  Snapshot out;
  for (const auto& c : changes) {
    auto f = snapshotNginxFile(c.Path, true);
    if (!f) return fail(agent::NginxDeployError(reason::kWriteFailed, f.error()));
    if (c.MustBeNew && f->Exists)
      return fail(agent::NginxDeployError(reason::kWriteFailed,
                              Error(c.Path + " already exists; refusing to overwrite")));
    if (!c.ExpectHash.empty() && (!f->Exists || util::digestText(f->Data) != c.ExpectHash))
      return fail(
          agent::NginxDeployError(reason::kNginxConfigFailed, Error(c.Path + " changed since the last scan")));
    uint32_t mode = c.Mode;
    if (mode == 0) mode = f->Exists ? f->Mode : kNewFileMode;
    // An existing file gets its old mode back on restore; a new one is
    // journalled with the mode it is given.
    if (!f->Exists) f->Mode = mode;
    f->AfterHash = util::digestText(c.Data);
    f->AfterExists = true;
    out.files.push_back(std::move(*f));
    out.modes.push_back(mode);
  }
  return out;
}

Result<nginxJournal> prepareJournal(const NginxSettings& settings, const std::string& domain,
                                    const std::string& backupsDir,
                                    std::vector<nginxFileState> files,
                                    const std::string& fingerprint,
                                    const std::string& oldFingerprint) {
  if (auto st = env().createDirs(backupsDir, kBackupsDirMode); !st)
    return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  auto dir = platform::privateBackupDirectory(backupsDir);
  if (!dir) return fail(agent::NginxDeployError(reason::kWriteFailed, dir.error()));
  (void)env().syncDir(backupsDir);
  nginxJournal j{.PID = platform::processes().currentPid(),
                 .Domain = domain,
                 .Settings = settings,
                 .State = txstate::kPrepared,
                 .BackupDir = *dir,
                 .CreatedAt = platform::now(),
                 .OldFingerprint = oldFingerprint,
                 .Fingerprint = fingerprint,
                 .Files = std::move(files)};
  if (auto st = persistJournal(j, true); !st)
    return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  return j;
}

// The change's files, each created with its directory when missing.
Status writeChanges(const std::vector<fileChange>& changes, const std::vector<uint32_t>& modes) {
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    if (auto st = env().createDirs(platform::dirName(c.Path), kTargetDirMode); !st) return st;
    if (auto st = util::replaceAtomicACL(c.Path, c.Data, modes[i], c.ACL); !st) return st;
  }
  return {};
}

Status runLocked(const NginxRunner& runner, const NginxVerifier& verifier,
                 const NginxSettings& settings, const std::string& domain,
                 const std::string& backupsDir, const std::vector<fileChange>& changes,
                 const std::string& fingerprint, const std::string& oldFingerprint) {
  if (auto st = validate(settings); !st)
    return fail(agent::NginxDeployError(reason::kNginxConfigFailed, st.error()));
  const std::string lockDir = lockDirPath(settings);
  if (auto st = createLockDir(lockDir); !st)
    return fail(agent::NginxDeployError(reason::kDeployLocked,
                            Error::wrap("deployment lock exists: " + lockDir +
                                            "; use nginx-recover after stopping the previous Agent",
                                        st.error())));
  LockDirGuard lock(lockDir);

  auto snapshot = snapshotChanges(changes);
  if (!snapshot) return fail(snapshot.error());
  if (auto st = runner(settings, "test"); !st)
    return fail(
        agent::NginxDeployError(reason::kNginxConfigFailed,
                    Error::wrap("existing configuration does not pass nginx -t", st.error())));
  auto journal = prepareJournal(settings, domain, backupsDir, std::move(snapshot->files),
                                fingerprint, oldFingerprint);
  if (!journal) return fail(journal.error());

  bool reloading = false;
  const TxSteps steps{.write = [&] { return writeChanges(changes, snapshot->modes); },
                      .verify = !fingerprint.empty()};
  if (auto failure = runTxSteps(*journal, steps, runner, verifier, reloading))
    return fail(rollbackTx(*journal, reloading, std::move(*failure), runner, verifier, lock,
                           {.failed = "change", .namesBackup = false}));
  if (auto st = advanceJournal(*journal, txstate::kCommitted); !st) {
    lock.keep();
    return fail(agent::NginxDeployError(reason::kWriteFailed,
                            Error::wrap("change applied but journal commit failed", st.error())));
  }
  pruneManagedBackups(backupsDir, kManagedBackupsKept);
  return {};
}

}  // namespace

Status runManagedTx(const NginxRunner& runner, const NginxVerifier& verifier,
                    const NginxSettings& settings, const std::string& domain,
                    const std::string& backupsDir, const std::vector<fileChange>& changes,
                    const std::string& fingerprint, const std::string& oldFingerprint) {
  std::lock_guard hold(nginxTransactionLock());
  return runLocked(runner, verifier, settings, domain, backupsDir, changes, fingerprint,
                   oldFingerprint);
}

void pruneManagedBackups(const std::string& backupsDir, size_t keep) {
  struct Candidate {
    std::string dir;
    platform::TimePoint createdAt;
  };
  std::vector<Candidate> finished;
  auto names = env().listDir(backupsDir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kBackupDirPrefix)) continue;
    const std::string dir = platform::joinPath(backupsDir, name);
    auto j = loadNginxJournal(platform::joinPath(dir, kJournalFile));
    if (j && isFinishedState(j->State)) finished.push_back({dir, j->CreatedAt});
  }
  for (const auto& c : finished) {
    const auto newer = std::ranges::count_if(
        finished, [&](const Candidate& other) { return other.createdAt > c.createdAt; });
    if (static_cast<size_t>(newer) >= keep) (void)removeFlatDirectory(c.dir);
  }
}

}  // namespace korvane::nginx
