#include <algorithm>

#include "nginx/deploy/backup_dirs.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

bool sameSettings(const NginxSettings& a, const NginxSettings& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

struct Found {
  std::string dir;  // as listed
  nginxJournal journal;
};

std::vector<Found> matching(const std::string& certPath, const std::string& domain,
                            const NginxSettings& settings) {
  std::vector<Found> found;
  for (auto& dir : listBackupDirs(platform::dirName(certPath))) {
    auto j = loadNginxJournal(platform::joinPath(dir, kJournalFile));
    if (!j || j->Domain != domain || !sameSettings(j->Settings, settings) ||
        cleanPath(dir) != cleanPath(j->BackupDir))
      continue;
    found.push_back({std::move(dir), std::move(*j)});
  }
  std::ranges::stable_sort(found, std::ranges::greater{},
                           [](const Found& f) { return f.journal.CreatedAt; });
  return found;
}

}  // namespace

std::vector<nginxJournal> matchingNginxBackups(const std::string& certPath,
                                               const std::string& domain,
                                               const NginxSettings& settings) {
  std::vector<nginxJournal> out;
  for (auto& f : matching(certPath, domain, settings)) out.push_back(std::move(f.journal));
  return out;
}

void pruneNginxBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const NginxSettings& settings) {
  std::vector<ListedBackup> listed;
  for (const auto& f : matching(certPath, domain, settings))
    listed.push_back({f.dir, f.journal.CreatedAt, isFinishedState(f.journal.State)});
  pruneAfterNewest(listed, keep);
}

}  // namespace korvane::nginx
