// The journal of one file-change transaction: what each file held before,
// what it should hold after, and how far the change got. It lives for good
// in the transaction's backup directory and, while the transaction runs, as
// a copy in the server's lock directory (lock_dir.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "tx/server.h"

namespace korvane::tx {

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

struct FileState {
  std::string Path;
  std::string Data;   // content before the change
  uint32_t Mode = 0;  // mode before the change, or the mode a new file gets
  bool Exists = false;
  std::string AfterHash;  // digestText of the new content
  bool AfterExists = false;
};

struct Journal {
  int Version = kJournalVersion;
  int PID = 0;
  std::string Domain;
  Server Settings;
  std::string State;
  std::string BackupDir;
  platform::TimePoint CreatedAt{};
  std::string OldFingerprint;
  std::string Fingerprint;
  std::vector<FileState> Files;
};

nlohmann::ordered_json toJson(const Journal& j);
// Any version but 1 is refused with "unsupported transaction journal";
// modes keep only their permission bits.
Result<Journal> decodeJournal(const nlohmann::ordered_json& j);
// Through readJournalFile: a journal someone else could have written is
// refused.
Result<Journal> loadJournal(const std::string& path);

// Room on disk for the journal's later state changes (a "journal.reserve"
// file beside each copy, given up and taken again around every rewrite
// until a finished state), taken before anything is written.
Status reserveJournalSpace(const Journal& j, bool withLockCopy);

// "journal.json" in the lock directory of the server.
std::string lockJournalPath(const Server& s);

// The journal into BackupDir, then (when asked) the copy into the lock
// directory of Settings.Config, which must exist; a failed first write
// skips the second.
Status persistJournal(const Journal& j, bool withLockCopy);

// A lock directory that holds no journal: its transaction stopped before
// the journal was durable, so before it changed any file.
struct LockWithoutJournal : platform::ErrorDetail {
  explicit LockWithoutJournal(std::string d) : dir(std::move(d)) {}
  std::string dir;
};

// The journal copy of a server's lock: none when neither lock nor
// journal exists; "lock <dir> has no durable journal" (LockWithoutJournal)
// when only the lock does. A lock directory someone else could have made
// is refused.
Result<std::optional<Journal>> readLockJournal(const Server& s);

// The journal's owner by its id and creation time (journal_file.h).
Status checkJournalOwner(const Journal& j);

// The file as it is now: content and mode, or {path, mode 0600, missing}
// when it does not exist and that is allowed. Links and non-regular files
// are refused.
Result<FileState> snapshotFile(const std::string& path, bool missingAllowed);

}  // namespace korvane::tx
