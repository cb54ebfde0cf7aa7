/*
 * Vets the paths in a journal, the files first and then the backup directory, and stops at the
 * first one refused.
 */
#include "tx/journal_targets.h"

#include "platform/env.h"
#include "tx/backup_dirs.h"
#include "util/paths.h"

namespace korvane::tx {

using util::cleanPath;

Status checkJournalTargets(const Journal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed) {
  for (const auto& f : j.Files) {
    // A path that cleanPath would change is refused before fileAllowed is asked, so the callback
    // sees only absolute paths in clean form.
    if (!platform::isAbsolutePath(f.Path) || cleanPath(f.Path) != f.Path || !fileAllowed(f.Path))
      return fail("journal names a file outside this binding: " + f.Path);
  }
  const std::string backup = cleanPath(j.BackupDir);
  if (!platform::isAbsolutePath(backup) || !isBackupDirName(platform::baseName(backup)) ||
      !backupParentAllowed(platform::dirName(backup)))
    return fail("journal names a foreign backup directory: " + j.BackupDir);
  return {};
}

}  // namespace korvane::tx
