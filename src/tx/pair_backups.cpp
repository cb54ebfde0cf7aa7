/*
 * Finds the backups kept beside a certificate that belong to one domain and one server. matching
 * does the selection and sorts the newest first; one public function returns the journals, the
 * other hands directories, times and states on for pruning.
 */
#include <algorithm>

#include "platform/env.h"
#include "tx/backup_dirs.h"
#include "tx/pair_tx.h"
#include "util/paths.h"

namespace korvane::tx {
namespace {

using util::cleanPath;

// A difference in any one of these four fields makes it another server, whose backups are neither
// listed nor pruned.
bool sameSettings(const Server& a, const Server& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

struct Found {
  std::string dir;  // as listed
  Journal journal;
};

std::vector<Found> matching(const std::string& certPath, const std::string& domain,
                            const Server& settings) {
  std::vector<Found> found;
  for (auto& dir : listBackupDirs(platform::dirName(certPath))) {
    auto j = loadJournal(platform::joinPath(dir, kJournalFile));
    // A backup whose journal cannot be loaded is skipped, so it is not pruned either. The journal
    // must also name the directory it was found in, which leaves out a backup that was copied or
    // moved.
    if (!j || j->Domain != domain || !sameSettings(j->Settings, settings) ||
        cleanPath(dir) != cleanPath(j->BackupDir))
      continue;
    found.push_back({std::move(dir), std::move(*j)});
  }
  // Backups with the same creation time keep the order in which they were listed.
  std::ranges::stable_sort(found, std::ranges::greater{},
                           [](const Found& f) { return f.journal.CreatedAt; });
  return found;
}

}  // namespace

std::vector<Journal> matchingPairBackups(const std::string& certPath,
                                              const std::string& domain,
                                              const Server& settings) {
  std::vector<Journal> out;
  for (auto& f : matching(certPath, domain, settings)) out.push_back(std::move(f.journal));
  return out;
}

void prunePairBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const Server& settings) {
  std::vector<ListedBackup> listed;
  for (const auto& f : matching(certPath, domain, settings))
    listed.push_back({f.dir, f.journal.CreatedAt, isFinishedState(f.journal.State)});
  pruneAfterNewest(listed, keep);
}

}  // namespace korvane::tx
