/*
 * Finds the backups of one certificate, domain and nginx installation, and thins them out. Both
 * public functions rest on matching(), which reads the journal in each listed backup directory and
 * orders the hits newest first. One returns the journals, the other passes directories and states
 * on to the shared pruning.
 */
#include <algorithm>

#include "nginx/deploy/transaction.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "tx/backup_dirs.h"

namespace korvane::nginx {
namespace {

// Fields are compared as stored, without cleaning, so another spelling of the same path does not
// match.
bool sameSettings(const NginxSettings& a, const NginxSettings& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

struct Found {
  std::string dir;  // as listed
  tx::Journal journal;
};

std::vector<Found> matching(const std::string& certPath, const std::string& domain,
                            const NginxSettings& settings) {
  std::vector<Found> found;
  for (auto& dir : tx::listBackupDirs(platform::dirName(certPath))) {
    auto j = tx::loadJournal(platform::joinPath(dir, tx::kJournalFile));
    // A directory whose journal cannot be loaded is skipped, and so is never offered for pruning.
    // The last test drops a directory that is not at the place its own journal names, such as a
    // copy.
    if (!j || j->Domain != domain || !sameSettings(j->Settings, settings) ||
        cleanPath(dir) != cleanPath(j->BackupDir))
      continue;
    found.push_back({std::move(dir), std::move(*j)});
  }
  // Stable, so backups with equal times keep their listed order.
  std::ranges::stable_sort(found, std::ranges::greater{},
                           [](const Found& f) { return f.journal.CreatedAt; });
  return found;
}

}  // namespace

std::vector<tx::Journal> matchingNginxBackups(const std::string& certPath,
                                              const std::string& domain,
                                              const NginxSettings& settings) {
  std::vector<tx::Journal> out;
  for (auto& f : matching(certPath, domain, settings)) out.push_back(std::move(f.journal));
  return out;
}

void pruneNginxBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const NginxSettings& settings) {
  std::vector<tx::ListedBackup> listed;
  for (const auto& f : matching(certPath, domain, settings))
    listed.push_back({f.dir, f.journal.CreatedAt, tx::isFinishedState(f.journal.State)});
  tx::pruneAfterNewest(listed, keep);
}

}  // namespace korvane::nginx
