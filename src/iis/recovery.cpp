#include "iis/recovery.h"

#include <optional>

#include <fmt/format.h>

#include "agent/challenge_files.h"
#include "iis/journal.h"
#include "iis/transaction.h"
#include "platform/env.h"
#include "tx/journal_file.h"
#include "tx/lock_dir.h"
#include "util/logger.h"

namespace korvane::iis {
namespace {

// The journal is durable before IIS is touched: a lock without one is all a
// transaction left, and goes.
std::optional<Status> unjournalledLock(const std::string& journalPath, const Error& readError) {
  const std::string lock = tx::journalLockPath(journalPath);
  if (!platform::isNotFound(readError) || !platform::env().lstat(lock)) return std::nullopt;
  return tx::removeLockDir(lock);
}

}  // namespace

Result<agent::Recovered> recoverIISJournalWith(const tx::TlsCheck& verify,
                                               const std::string& bindingId,
                                               const agent::ServiceBinding& b) {
  using agent::Recovered;
  if (!agent::validBindingId(bindingId)) return fail("invalid IIS binding id: " + bindingId);
  const std::string path = iisJournalPath(bindingId);
  const std::string lock = iisJournalLockPath(bindingId);
  auto read = readIISJournal(path);
  if (!read) {
    if (auto removed = unjournalledLock(path, read.error())) {
      if (!*removed) return fail(removed->error());
      return Recovered::removed(Recovered::Kind::LockRemoved, lock);
    }
    if (platform::isNotFound(read.error())) return Recovered{};
    return fail(read.error());
  }
  iisJournal j = std::move(*read);
  if (j.Binding.ID != bindingId || j.Binding.Domain != b.Domain) return fail(kForeignJournal);
  // Only the very process that wrote the journal counts, not a later one
  // that got its id.
  if (tx::journalOwnerAlive(static_cast<int>(j.PID), j.CreatedAt))
    return fail(fmt::format("stop Agent PID {} before recovering IIS", j.PID));

  // Finished before: only the lock's removal may have been cut off.
  if (j.State == kJournalRecovered) {
    auto left = platform::env().lstat(lock);
    if (!left && platform::isNotFound(left.error())) return Recovered{};
    if (auto st = tx::removeLockDir(lock); !st) return fail(st.error());
    return Recovered::removed(Recovered::Kind::StaleLockRemoved, lock);
  }
  Status outcome;
  // Removing a binding this transaction created leaves no certificate to check.
  const bool checked = j.State == kJournalCommitted || !j.Created;
  if (j.State == kJournalCommitted) {
    outcome = checkIISServed(verify, b, j.NewFingerprint);
  } else {
    // A creation cut off while "create" ran may have imported its
    // certificate already: this run's when it was not there before.
    if (j.Created && j.State == kJournalPrepared) j.ImportedCert = certAbsentBefore(j);
    outcome = restoreIIS(verify, j);
    if (outcome && j.Created) forgetOwnedIISBinding(bindingId);
  }
  if (!outcome) return fail(outcome.error());
  j.State = kJournalRecovered;
  if (auto st = writeIISJournal(path, j); !st) return fail(st.error());
  if (auto st = tx::removeLockDir(lock); !st) return fail(st.error());
  return Recovered::finished(false, checked);
}

Result<agent::Recovered> recoverIISJournal(const std::string& bindingId,
                                           const agent::ServiceBinding& b) {
  return recoverIISJournalWith(liveTLSCheck(), bindingId, b);
}

Result<agent::Recovered> recoverIISService(const agent::ServiceBinding& b) {
  return recoverIISJournal(b.ID, b);
}

void recoverAutoIISJournals(const agent::ServiceBindingTable& registered) {
  auto names = platform::env().listDir(iisTransactionsDir());
  if (!names) return;
  for (const auto& name : *names) {
    const auto lockId = iisJournalLockId(name);
    if (!lockId) continue;
    const std::string& id = *lockId;
    if (registered.contains(id) || !agent::validBindingId(id)) continue;
    auto j = readIISJournal(iisJournalPath(id));
    Status st;
    if (j) {
      if (auto done = recoverIISJournal(id, j->Binding); !done) st = fail(done.error());
    } else {
      auto removed = unjournalledLock(iisJournalPath(id), j.error());
      st = removed ? *removed : Status(fail(j.error()));
    }
    if (!st) util::logLine("[iis] recovery of {} requires attention: {}", id, st.error().text());
  }
}

}  // namespace korvane::iis
