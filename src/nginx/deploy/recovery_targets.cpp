/*
 * Decides whether a journal's files and backup directory belong to an instance, using the registry
 * and the certificate list. A backup directory inside the managed backups directory sends the
 * journal to the managed check alone. Otherwise the domain's bindings are tried, then its
 * certificate-list record, and one match is enough. A journal that neither source speaks for is
 * judged by its layout, provided the registry could be read.
 */
#include <regex>
#include <set>

#include "db/database.h"
#include "nginx/deploy/journal_targets.h"
#include "nginx/deploy/recovery.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

using platform::baseName;
using platform::dirName;
using platform::joinPath;

// sites/<name>.conf, or certs/<snippet>/v<N>/fullchain.pem or privkey.pem.
bool isManagedFile(const std::string& managed, const std::string& path) {
  if (dirName(path) == joinPath(managed, kManagedSitesDir))
    return baseName(path).ends_with(".conf");
  static const std::regex version("^v[0-9]{1,9}$");
  // For certs/a/v12/ plus the key file name, versionDir is certs/a/v12 and two levels above it is
  // certs. The pattern takes one to nine digits, so v1234567890 is refused.
  const std::string versionDir = dirName(path);
  const std::string name = baseName(path);
  return dirName(dirName(versionDir)) == joinPath(managed, kManagedCertsDir) &&
         std::regex_match(baseName(versionDir), version) &&
         (name == kManagedChainFile || name == kManagedKeyFile);
}

// The configuration files the instance's bindings and last scan name.
std::set<std::string> instanceConfigFiles(const nginxRegistry& r, const std::string& instanceId) {
  std::set<std::string> files;
  for (const auto& [id, b] : r.Bindings)
    if (nginxInstanceID(b.Settings) == instanceId) files.insert(cleanPath(b.ConfigPath));
  // A scan names its instance by registry key, which is resolved to settings and compared by
  // computed id; a scan whose instance is no longer registered adds nothing.
  for (const auto& [id, rec] : r.Scans) {
    auto inst = r.Instances.find(rec.Site.InstanceID);
    if (inst != r.Instances.end() && nginxInstanceID(inst->second) == instanceId)
      files.insert(cleanPath(rec.Site.ConfigPath));
  }
  return files;
}

Status checkManagedJournal(const tx::Journal& j, const nginxRegistry& r, const std::string& managed,
                           const std::string& instanceId) {
  const std::set<std::string> configs = instanceConfigFiles(r, instanceId);
  return tx::checkJournalTargets(
      j, [&](const std::string& p) { return configs.contains(p) || isManagedFile(managed, p); },
      [&](const std::string& dir) { return dir == joinPath(managed, kManagedBackupsDir); });
}

// The domain's certificate-list record, when its "nginx:" section names this
// instance.
std::optional<Status> checkListRecord(const tx::Journal& j, const std::string& instanceId) {
  // An empty optional means the list has no say about this instance and the caller goes on; a
  // Status, good or bad, is a verdict.
  auto section = nginxSettings(j.Domain);
  if (!section || !section->enabled || nginxInstanceID(section->settings) != instanceId)
    return std::nullopt;
  auto record = db::GetCertificateWrapper(j.Domain);
  if (!record) return std::nullopt;
  return checkBindingJournal(j, record->CertPath, record->KeyPath, "");
}

// What a binding transaction lays out, when its binding is gone (an
// automatic one deleted by the switch to local approval): a certificate
// and a key in one directory with the backups beside them, and at most a
// configuration file the instance's scan saw.
Status checkLaidOutJournal(const tx::Journal& j, const nginxRegistry& r,
                           const std::string& instanceId) {
  if (j.Files.size() < 2 || j.Files.size() > 3)
    return fail("journal names no binding of this instance: " + j.Domain);
  // Entries are read by position: certificate, key, then the optional configuration file. The size
  // check above keeps both indexes in range.
  const std::string cert = j.Files[0].Path, key = j.Files[1].Path;
  const std::string dir = dirName(cert);
  if (cert == key || dirName(key) != dir)
    return fail("journal names no binding of this instance: " + j.Domain);
  const std::set<std::string> configs = instanceConfigFiles(r, instanceId);
  // With /s/a.pem and /s/a.key, the backups must lie in /s, and a third file passes only if the
  // registry lists it among this instance's configuration files.
  return tx::checkJournalTargets(
      j,
      [&](const std::string& p) {
        return p == cert || p == key || (j.Files.size() == 3 && p == j.Files[2].Path &&
                                         configs.contains(p));
      },
      [&](const std::string& backups) { return backups == dir; });
}

}  // namespace

Status checkInstanceJournal(const tx::Journal& j, const NginxSettings& s) {
  // An unreadable registry still leaves the certificate list to match.
  auto loaded = loadNginxRegistry();
  // value_or copies, so loaded still holds its error for the end of the function. With the empty
  // registry the binding loop simply finds nothing.
  const nginxRegistry registry = loaded.value_or(nginxRegistry{});
  const std::string instanceId = nginxInstanceID(s);
  const std::string managed = cleanPath(nginxManagedDir(s));
  if (dirName(cleanPath(j.BackupDir)) == joinPath(managed, kManagedBackupsDir))
    return checkManagedJournal(j, registry, managed, instanceId);

  // Keeps the earliest mismatch. Several bindings can share the domain and instance, so one that
  // disagrees does not end the search; its error is reported only when no other source accepts the
  // journal.
  std::optional<Status> first;
  for (const auto& [id, b] : registry.Bindings) {
    if (b.Domain != j.Domain || nginxInstanceID(b.Settings) != instanceId) continue;
    Status st = checkBindingJournal(j, b.CertPath, b.KeyPath, b.ConfigPath);
    if (st) return st;
    if (!first) first = st;
  }
  if (auto st = checkListRecord(j, instanceId)) {
    if (*st) return *st;
    if (!first) first = *st;
  }
  // A binding or record that exists but disagrees settles the matter; the layout check is only for
  // journals without one.
  if (first) return *first;
  // Without the registry it cannot be told whether the binding is really gone, so the load error
  // is returned instead of trying the layout.
  if (!loaded) return failWrap("journal names no binding of this instance", loaded.error());
  return checkLaidOutJournal(j, registry, instanceId);
}

}  // namespace korvane::nginx
