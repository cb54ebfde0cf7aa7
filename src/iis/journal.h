// The journal of one IIS transaction, "config/iis-transactions/<id>.json",
// rewritten whole at every change of state and never deleted, and its lock
// directory "<journal>.lock", which marks the transaction unfinished.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/service_bindings.h"
#include "iis/request.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "tx/lock_dir.h"

namespace korvane::iis {

inline constexpr const char* kJournalPrepared = "prepared";
inline constexpr const char* kJournalCreated = "created";
inline constexpr const char* kJournalCommitted = "committed";
inline constexpr const char* kJournalRolledBack = "rolled_back";
inline constexpr const char* kJournalRollbackFailed = "rollback_failed";
inline constexpr const char* kJournalRecovered = "recovered";
inline constexpr const char* kNeedsRecovery = "IIS transaction requires recovery before another deployment";
inline constexpr size_t kMaxJournalBytes = 1 << 20;

struct iisJournal {
  agent::ServiceBinding Binding;
  int64_t PID = 0;
  iisResult Old;
  std::string NewThumbprint, NewFingerprint;
  bool Created = false;
  bool ImportedCert = false;
  std::string State;
  platform::TimePoint CreatedAt{};
  // Creation only, asked before "create": the certificate was in WebHosting
  // with a usable key. None in a journal written before this was recorded.
  std::optional<bool> CertPresent;
};

// Whether the journal says that the certificate was not there before the
// creation: what counts as this run's import when "create" gave no answer.
// Unknown counts as there: a certificate left over is clutter, one deleted
// with its key that was not this run's cannot be brought back.
bool certAbsentBefore(const iisJournal& j);

std::string iisTransactionsDir();
std::string iisJournalPath(const std::string& bindingId);
// "config/iis-transactions/<id>.json.lock": an unfinished transaction.
std::string iisJournalLockPath(const std::string& bindingId);
// The binding id of a lock's file name in the transactions directory; none
// for any other name.
std::optional<std::string> iisJournalLockId(const std::string& name);

nlohmann::ordered_json toJson(const iisJournal& j);
Result<iisJournal> decodeIISJournal(const nlohmann::ordered_json& j);

Status writeIISJournal(const std::string& path, const iisJournal& j);
// Read back as input: see tx::readJournalFile.
Result<iisJournal> readIISJournal(const std::string& path);

// Fails with kNeedsRecovery when anything is at the lock path; else makes
// the transactions directory (0700, private) and the lock directory.
Result<std::unique_ptr<tx::LockDirGuard>> lockIISJournal(const std::string& journalPath);

}  // namespace korvane::iis
