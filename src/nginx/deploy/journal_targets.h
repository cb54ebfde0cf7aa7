// The path check of a journal read back for recovery or rollback: only the
// files and backup directory its flavour may touch.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"
#include "tx/journal.h"

namespace korvane::nginx {

// Every file the journal would write must pass fileAllowed, and its backup
// directory must be a backup directory directly inside a parent that
// backupParentAllowed accepts; a journal planted by someone else cannot
// steer a restore elsewhere.
Status checkJournalTargets(const tx::Journal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed);
// For a binding: its certificate, key and configuration files, and backups
// beside its certificate.
Status checkBindingJournal(const tx::Journal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath);

}  // namespace korvane::nginx
