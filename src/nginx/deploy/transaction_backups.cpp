#include <algorithm>

#include "nginx/deploy/lock_dir.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/deploy/transaction.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

bool sameSettings(const NginxSettings& a, const NginxSettings& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

}  // namespace

std::vector<nginxJournal> matchingNginxBackups(const std::string& certPath,
                                               const std::string& domain,
                                               const NginxSettings& settings) {
  std::vector<nginxJournal> found;
  const std::string parent = platform::dirName(certPath);
  auto names = platform::env().listDir(parent);
  if (!names) return found;
  for (const auto& name : *names) {
    if (!name.starts_with(kBackupDirPrefix)) continue;
    const std::string dir = platform::joinPath(parent, name);
    auto j = loadNginxJournal(platform::joinPath(dir, kJournalFile));
    if (!j || j->Domain != domain || !sameSettings(j->Settings, settings) ||
        cleanPath(dir) != cleanPath(j->BackupDir))
      continue;
    found.push_back(std::move(*j));
  }
  std::ranges::stable_sort(found, std::ranges::greater{}, &nginxJournal::CreatedAt);
  return found;
}

void pruneNginxBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const NginxSettings& settings) {
  size_t finished = 0;
  for (const auto& j : matchingNginxBackups(certPath, domain, settings)) {
    if (!isFinishedState(j.State)) continue;
    if (++finished > keep) (void)removeFlatDirectory(j.BackupDir);
  }
}

}  // namespace korvane::nginx
