#include <algorithm>
#include <ranges>

#include "platform/clock.h"
#include "platform/env.h"
#include "tx/file_tx.h"
#include "tx/journal_file.h"
#include "tx/server_check.h"
#include "util/files.h"

namespace korvane::tx {
namespace {

using platform::env;

// A file is in order when it holds either side of the change; a missing file
// only matters when it should exist on both sides.
Status checkUntouched(const FileState& f) {
  auto now = util::readDeployFile(f.Path);
  if (!now) {
    if (platform::isNotFound(now.error()) && !(f.Exists && f.AfterExists)) return {};
    return fail(now.error());
  }
  const std::string digest = util::digestText(now->content);
  if (digest == f.AfterHash || (f.Exists && digest == util::digestText(f.Data))) return {};
  return fail(f.Path + " changed outside this transaction; automatic recovery refused");
}

// A file that already holds its old bytes and mode is left as it is:
// rewriting it would only fail again on a full disk.
Status putBack(const FileState& f) {
  if (f.Exists) {
    auto now = util::readDeployFile(f.Path);
    if (now && now->content == f.Data && now->perm == journalMode(f.Mode)) return {};
    return util::replaceAtomicACL(f.Path, f.Data, journalMode(f.Mode), util::newFilePrivate);
  }
  auto removed = env().removeFile(f.Path);
  if (!removed && !platform::isNotFound(removed.error())) return removed;
  (void)env().syncDir(platform::dirName(f.Path));
  return {};
}

// A committed change only needs the new certificate confirmed; anything
// short of that goes back to the old files, always with a reload, since
// nobody knows whether the dead process had signalled its server. The
// committed certificate is looked for where the instance serves it now.
// A journal without fingerprint leaves its TLS check out, and says so.
Result<agent::Recovered> finishJournal(const Journal& j, const Server& now, const Runner& runner,
                                       const Verifier& verifier) {
  if (j.State != txstate::kCommitted) {
    if (auto st = restoreJournal(j, true, runner, verifier); !st) return fail(st.error());
    return agent::Recovered::finished(true, !j.OldFingerprint.empty());
  }
  if (j.Fingerprint.empty()) return agent::Recovered::finished(false, false);
  if (auto st = verifier(now, j.Domain, j.Fingerprint); !st)
    return failWrap("committed transaction TLS verification failed", st.error());
  return agent::Recovered::finished(false, true);
}

}  // namespace

Status restoreJournal(const Journal& j, bool reloaded, const Runner& runner,
                      const Verifier& verifier) {
  for (const auto& f : j.Files)
    if (auto st = checkUntouched(f); !st) return st;
  for (const auto& f : std::views::reverse(j.Files))
    if (auto st = putBack(f); !st) return st;
  if (auto st = runner(j.Settings, "test"); !st) return st;
  if (!reloaded) return {};
  if (auto st = runner(j.Settings, "reload"); !st) return st;
  if (j.OldFingerprint.empty()) return {};
  return verifier(j.Settings, j.Domain, j.OldFingerprint);
}

Result<agent::Recovered> recoverFileTx(const Server& s, const RecoveryChecks& checks,
                                       const Runner& runner, const Verifier& verifier) {
  if (auto st = checkServerSettings(s); !st) return fail(st.error());
  std::lock_guard hold(transactionLock());
  auto found = readLockJournal(s);
  if (!found) {
    if (!found.error().has<LockWithoutJournal>()) return fail(found.error());
    return fail(Error::wrapIn("", found.error(),
                              "; inspect it manually, then remove it with `" +
                                  checks.recoverCommand + "` after stopping the previous Agent"));
  }
  if (!*found) return agent::Recovered{};
  Journal j = std::move(**found);
  if (!checks.sameInstance(j.Settings))
    return fail("journal belongs to a different Nginx instance");
  if (auto st = checkJournalOwner(j); !st) return fail(st.error());
  if (auto st = checks.targets(j); !st) return fail(st.error());
  auto done = finishJournal(j, s, runner, verifier);
  if (!done) return fail(done.error());
  j.State = txstate::kRecovered;
  if (auto st = persistJournal(j, false); !st) return fail(st.error());
  if (auto st = removeLockDir(lockDirPath(s)); !st) return fail(st.error());
  return *done;
}

Result<std::vector<std::string>> removeLockWithoutJournal(const std::string& dir) {
  std::lock_guard hold(transactionLock());
  if (auto st = checkOwnDirectory(dir); !st) return failWrap("lock " + dir + " refused", st.error());
  // The transaction lock holds only this process: a deployment of another
  // one may have taken the lock a moment ago and not yet written its journal.
  auto info = env().lstat(dir);
  if (!info) return fail(info.error());
  const auto changed = platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::nanoseconds(info->mtimeNs)));
  if (platform::now() - changed < kLockSettleAge)
    return fail("lock " + dir + " changed less than 5 minutes ago; a deployment may still be " +
                "starting: run the recovery again later");
  auto names = env().listDir(dir);
  if (!names) return fail(names.error());
  // A journal there means a transaction got that far: recovery decides.
  if (std::ranges::find(*names, kJournalFile) != names->end())
    return fail("lock " + dir + " holds a journal now; run the recovery again");
  return removeFilesThenDir(dir, *names);
}

}  // namespace korvane::tx
