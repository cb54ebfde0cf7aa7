// The operator's reload command ("restart_cmd"), run after new certificate
// files were written: split into words and started directly, never through
// a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace korvane::certlist {

inline constexpr const char* kDefaultRestartCmd = "nginx -s reload";
// A hung command cannot hold the daily job for ever.
inline constexpr std::chrono::seconds kReloadLimit{300};

// A bare program name is looked up in the absolute directories of PATH only,
// never in the working directory; a name with a path is taken as it is.
Result<std::string> resolveProgram(const std::string& program);

// A run that goes through clears the reload owed (reload_owed.h). The
// thread's stop (threadStop) ends a run under way with its process group,
// and the debt stays.
Status executeRestartCmd();
// Runs of the reload command on this thread so far, gone through or not.
uint64_t reloadRunsOnThisThread();

}  // namespace korvane::certlist
