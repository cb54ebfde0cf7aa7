/*
 * Ties the general journal path check to one binding by handing it two predicates over the cleaned
 * paths: exact match for files, and the certificate's directory as the parent for backups.
 */
#include "nginx/deploy/journal_targets.h"

#include "nginx/discovery/scan_support.h"
#include "platform/env.h"

namespace korvane::nginx {

Status checkBindingJournal(const tx::Journal& j, const std::string& certPath,
                           const std::string& keyPath, const std::string& configPath) {
  const std::string cert = cleanPath(certPath), key = cleanPath(keyPath);
  const std::string config = cleanPath(configPath);
  return tx::checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key || p == config; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

}  // namespace korvane::nginx
