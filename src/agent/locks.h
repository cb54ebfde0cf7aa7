// Process-wide locks shared by more than one subsystem. Order: deploy before
// transaction before state-files; challenge before state-files and before the
// IIS state lock; the pfSense task lock is never held with the deploy lock.
#pragma once

#include <mutex>

namespace korvane::agent {

// Every server-task deployment but pfSense, over fetch, checks and deployment.
std::mutex& deployLock();
// pfSense task deployments.
std::mutex& pfsenseTaskLock();
// The nginx registry and the service bindings file.
std::mutex& stateFilesLock();
// HTTP-01 token files.
std::mutex& challengeLock();

}  // namespace korvane::agent
