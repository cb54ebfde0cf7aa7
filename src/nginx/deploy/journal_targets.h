// The path check of an nginx binding's journal (tx/journal_targets.h).
#pragma once

#include <string>

#include "platform/error.h"
#include "tx/journal.h"
#include "tx/journal_targets.h"

namespace korvane::nginx {

// For a binding: its certificate, key and configuration files, and backups
// beside its certificate.
Status checkBindingJournal(const tx::Journal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath);

}  // namespace korvane::nginx
