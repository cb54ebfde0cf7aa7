// Backup directories of transactions: private ".ssl-backup-<digits>"
// directories that keep a transaction's journal (and copies of old files)
// after it ends, and the pruning of finished ones. Pruning removes only
// directories it listed itself, never a path read from a journal.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::tx {

inline constexpr const char* kBackupDirPrefix = ".ssl-backup-";

// ".ssl-backup-" followed by one or more digits.
bool isBackupDirName(const std::string& name);

// A new private backup directory in parent, flushed into it.
Result<std::string> createBackupDir(const std::string& parent);

// Paths of the entries in parent whose names start with ".ssl-backup-";
// none when parent cannot be listed.
std::vector<std::string> listBackupDirs(const std::string& parent);

struct ListedBackup {
  std::string dir;  // as listed
  platform::TimePoint createdAt{};
  bool finished = false;
};

// Walking newest first, every finished backup after the first `keep`
// finished ones is removed; others are neither counted nor removed.
void pruneAfterNewest(const std::vector<ListedBackup>& newestFirst, size_t keep);
// Removes each finished backup that at least `keep` other finished backups
// are strictly newer than.
void pruneOutnumbered(const std::vector<ListedBackup>& backups, size_t keep);

}  // namespace korvane::tx
