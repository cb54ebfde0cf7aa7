// The journal of one file-change transaction: what each file held before,
// what it should hold after, and how far the change got. It lives for good
// in the transaction's backup directory and, while the transaction runs, as
// a copy in the instance's lock directory (lock_dir.h).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/deploy/backup_dirs.h"
#include "nginx/instance/settings.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr int kJournalVersion = 1;
inline constexpr const char* kJournalFile = "journal.json";

namespace txstate {
inline constexpr const char* kPrepared = "prepared";
inline constexpr const char* kWritten = "written";
inline constexpr const char* kReloaded = "reloaded";
inline constexpr const char* kCommitted = "committed";
inline constexpr const char* kRolledBack = "rolled_back";
inline constexpr const char* kRollbackFailed = "rollback_failed";
inline constexpr const char* kRecovered = "recovered";
inline constexpr const char* kManualRollback = "manual_rollback";
}  // namespace txstate

// Only backups in these states may be pruned.
bool isFinishedState(std::string_view state);

struct nginxFileState {
  std::string Path;
  std::string Data;   // content before the change
  uint32_t Mode = 0;  // mode before the change, or the mode a new file gets
  bool Exists = false;
  std::string AfterHash;  // digestText of the new content
  bool AfterExists = false;
};

struct nginxJournal {
  int Version = kJournalVersion;
  int PID = 0;
  std::string Domain;
  NginxSettings Settings;
  std::string State;
  std::string BackupDir;
  platform::TimePoint CreatedAt{};
  std::string OldFingerprint;
  std::string Fingerprint;
  std::vector<nginxFileState> Files;
};

nlohmann::ordered_json toJson(const nginxJournal& j);
// Any version but 1 is refused with "unsupported transaction journal";
// modes keep only their permission bits.
Result<nginxJournal> decodeNginxJournal(const nlohmann::ordered_json& j);
// Through readJournalFile: a journal someone else could have written is
// refused.
Result<nginxJournal> loadNginxJournal(const std::string& path);

// Room on disk for the journal's later state changes (a "journal.reserve"
// file beside each copy, given up and taken again around every rewrite
// until a finished state), taken before anything is written.
Status reserveJournalSpace(const nginxJournal& j, bool withLockCopy);

// "journal.json" in the lock directory of the settings.
std::string lockJournalPath(const NginxSettings& s);

// The journal into BackupDir, then (when asked) the copy into the lock
// directory of Settings.Config, which must exist; a failed first write
// skips the second.
Status persistJournal(const nginxJournal& j, bool withLockCopy);

// The journal copy of an instance's lock: none when neither lock nor
// journal exists; "lock has no durable journal; inspect it manually" when
// only the lock does. A lock directory someone else could have made is
// refused.
Result<std::optional<nginxJournal>> readLockJournal(const NginxSettings& s);

// The journal's owner by its id and creation time (journal_file.h).
Status checkJournalOwner(const nginxJournal& j);

// The file as it is now: content and mode, or {path, mode 0600, missing}
// when it does not exist and that is allowed. Links and non-regular files
// are refused.
Result<nginxFileState> snapshotNginxFile(const std::string& path, bool missingAllowed);

// Every file the journal would write must pass fileAllowed, and its backup
// directory must be a backup directory directly inside a parent that
// backupParentAllowed accepts; a journal planted by someone else cannot
// steer a restore elsewhere.
Status checkJournalTargets(const nginxJournal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed);
// For a binding: its certificate, key and configuration files, and backups
// beside its certificate.
Status checkBindingJournal(const nginxJournal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath);

}  // namespace korvane::nginx
