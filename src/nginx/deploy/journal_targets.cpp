#include "nginx/deploy/journal_targets.h"

#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "tx/backup_dirs.h"

namespace korvane::nginx {

Status checkJournalTargets(const tx::Journal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed) {
  for (const auto& f : j.Files) {
    if (!platform::isAbsolutePath(f.Path) || cleanPath(f.Path) != f.Path || !fileAllowed(f.Path))
      return fail("journal names a file outside this binding: " + f.Path);
  }
  const std::string backup = cleanPath(j.BackupDir);
  if (!platform::isAbsolutePath(backup) || !tx::isBackupDirName(platform::baseName(backup)) ||
      !backupParentAllowed(platform::dirName(backup)))
    return fail("journal names a foreign backup directory: " + j.BackupDir);
  return {};
}

Status checkBindingJournal(const tx::Journal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath) {
  const std::string cert = cleanPath(certPath), key = cleanPath(keyPath);
  const std::string config = cleanPath(configPath);
  return checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key || p == config; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

}  // namespace korvane::nginx
