/*
 * Creates, empties and reads the lock directory that marks an instance's transaction, and judges
 * whether the process that wrote its journal still runs. The lock and journal paths come from
 * Config alone, so settings that differ elsewhere share one lock. Removal takes out the files
 * first and the directory last, and counts what is already gone as done, so it can be repeated
 * after a partial run.
 */
#include "nginx/deploy/lock_dir.h"

#include <fmt/format.h>

#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system.h"

namespace korvane::nginx {
namespace {

using platform::env;

constexpr uint32_t kLockDirMode = 0700;

}  // namespace

std::string lockDirPath(const NginxSettings& s) { return s.Config + kLockSuffix; }

std::string lockJournalPath(const NginxSettings& s) {
  return platform::joinPath(lockDirPath(s), kJournalFile);
}

Status createLockDir(const std::string& dir) {
  // This creation is what takes the lock, so its failure is returned; the flush after it is best
  // effort.
  if (auto st = env().createDir(dir, kLockDirMode); !st) return st;
  (void)env().syncDir(platform::dirName(dir));
  return {};
}

Status removeLockDir(const std::string& dir) { return removeFlatDirectory(dir); }

Status removeFlatDirectory(const std::string& dir) {
  auto names = env().listDir(dir);
  if (!names) {
    if (platform::isNotFound(names.error())) return {};
    return fail(names.error());
  }
  for (const auto& name : *names) {
    // A failure other than not-found stops here, leaving the directory and the names not yet
    // reached in place.
    auto st = env().removeFile(platform::joinPath(dir, name));
    if (!st && !platform::isNotFound(st.error())) return st;
  }
  if (auto st = env().removeDir(dir); !st && !platform::isNotFound(st.error())) return st;
  (void)env().syncDir(platform::dirName(dir));
  return {};
}

Result<std::optional<nginxJournal>> readLockJournal(const NginxSettings& s) {
  // The journal is tried first; only when it is missing does the lstat below tell a bare lock, an
  // error, from no lock, an empty optional.
  auto journal = loadNginxJournal(lockJournalPath(s));
  if (journal) return std::optional<nginxJournal>(std::move(*journal));
  if (!platform::isNotFound(journal.error())) return fail(journal.error());
  auto lock = env().lstat(lockDirPath(s));
  if (lock) return fail("lock has no durable journal; inspect it manually");
  if (platform::isNotFound(lock.error())) return std::optional<nginxJournal>();
  return fail(lock.error());
}

bool journalOwnerAlive(int pid) {
  // Callers hold the transaction lock, so no transaction of ours is in flight:
  // our own id in a journal is an earlier process's, reused.
  if (pid == platform::processes().currentPid()) return false;
  if (!platform::processAlive(pid)) return false;
  const std::string image = platform::processImagePath(pid);
  auto self = platform::executablePath();
  // Doubt counts as running.
  if (image.empty() || !self) return true;
  return image == *self;
}

Status checkJournalOwner(const nginxJournal& j) {
  if (journalOwnerAlive(j.PID))
    return fail(fmt::format(
        "transaction owner PID {} is still alive; stop that Agent before recovery", j.PID));
  return {};
}

}  // namespace korvane::nginx
