/*
 * Creates, lists and prunes the backup directories under a parent. Callers supply the finished
 * flag and creation time of each listed entry, and pruning decides from those alone, without
 * reading the disk again. Removal is best effort: a directory that cannot be removed does not stop
 * the rest.
 */
#include "tx/backup_dirs.h"

#include <algorithm>
#include <string_view>

#include "platform/access_control.h"
#include "platform/env.h"
#include "tx/lock_dir.h"

namespace korvane::tx {

bool isBackupDirName(const std::string& name) {
  std::string_view digits(name);
  if (!digits.starts_with(kBackupDirPrefix)) return false;
  digits.remove_prefix(std::string_view(kBackupDirPrefix).size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> createBackupDir(const std::string& parent) {
  auto dir = platform::privateBackupDirectory(parent);
  if (!dir) return fail(dir.error());
  (void)platform::env().syncDir(parent);
  return dir;
}

std::vector<std::string> listBackupDirs(const std::string& parent) {
  std::vector<std::string> dirs;
  auto names = platform::env().listDir(parent);
  if (!names) return dirs;
  for (const auto& name : *names)
    if (name.starts_with(kBackupDirPrefix)) dirs.push_back(platform::joinPath(parent, name));
  return dirs;
}

// Relies on the caller's order. With keep 1, the sequence finished, unfinished, finished loses
// only its third entry.
void pruneAfterNewest(const std::vector<ListedBackup>& newestFirst, size_t keep) {
  size_t finished = 0;
  for (const auto& b : newestFirst) {
    if (!b.finished) continue;
    if (++finished > keep) (void)removeFlatDirectory(b.dir);
  }
}

void pruneOutnumbered(const std::vector<ListedBackup>& backups, size_t keep) {
  for (const auto& b : backups) {
    if (!b.finished) continue;
    // Counts over the whole list, so input order does not matter and earlier removals do not
    // change the result. Equal times are not newer: with keep 1, two backups tied for newest both
    // stay.
    const auto newer = std::ranges::count_if(backups, [&](const ListedBackup& other) {
      return other.finished && other.createdAt > b.createdAt;
    });
    if (static_cast<size_t>(newer) >= keep) (void)removeFlatDirectory(b.dir);
  }
}

}  // namespace korvane::tx
