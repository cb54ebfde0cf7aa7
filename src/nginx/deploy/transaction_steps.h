// The steps both file-change transactions share once their journal is
// durable: write, test, reload, check, and on failure the way back.
#pragma once

#include <functional>
#include <optional>

#include "nginx/deploy/journal.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/deploy/transaction.h"
#include "platform/error.h"

namespace korvane::nginx {

struct StepFailure {
  const char* code;
  Error error;
};

// Sets the journal's state and makes it durable.
Status advanceJournal(nginxJournal& j, const char* state);

struct TxSteps {
  std::function<Status()> write;  // writes every new file
  bool verify = true;             // TLS check after the reload
};

// The first failure with its reason code; `reloading` turns true once the
// reload may have happened, so a rollback reloads too.
std::optional<StepFailure> runTxSteps(nginxJournal& j, const TxSteps& steps,
                                      const NginxRunner& runner, const NginxVerifier& verifier,
                                      bool& reloading);

struct RollbackWording {
  const char* failed;  // "change" | "deployment"
  bool namesBackup;    // the rolled-back message ends with the backup directory
};

// Restores the journal's files; a failed restore keeps the lock for recovery.
Error rollbackTx(nginxJournal& j, bool reloading, StepFailure failure, const NginxRunner& runner,
                 const NginxVerifier& verifier, LockDirGuard& lock, RollbackWording wording);

}  // namespace korvane::nginx
