// The path check of a journal read back for recovery or rollback: only the
// files and backup directory its flavour may touch.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"
#include "tx/journal.h"

namespace korvane::tx {

// Every file the journal would write must pass fileAllowed, and its backup
// directory must be a backup directory directly inside a parent that
// backupParentAllowed accepts; a journal planted by someone else cannot
// steer a restore elsewhere.
Status checkJournalTargets(const Journal& j,
                           const std::function<bool(const std::string&)>& fileAllowed,
                           const std::function<bool(const std::string&)>& backupParentAllowed);

}  // namespace korvane::tx
