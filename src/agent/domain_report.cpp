/*
 * Gathers the domains reported with a heartbeat, first from the targets' operation sets and then
 * from the certificate store. A store record is added when no target entry for its domain is
 * authorized. If the store cannot be opened or read, the targets' entries are still returned.
 */
#include <set>
#include <string>
#include <vector>

#include "agent/heartbeat.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "db/database.h"

namespace korvane::agent {
namespace {

using activation::DomainEntry;

// Takes the source by value so that its strings can be moved out.
void append(std::vector<DomainEntry>& to, std::vector<DomainEntry> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Safe to deploy exactly when the domain's "nginx:" section is enabled and reads.
DomainEntry storeRecordEntry(const std::string& domain) {
  // A section that is missing or fails to read leaves safe false; the domain is still reported,
  // but as not deployable.
  auto settings = nginxOps().nginxSettingsFunc(domain);
  bool safe = settings && settings->enabled;
  DomainEntry e;
  e.Name = domain;
  e.Mode = "https";
  e.HasLocalConfig = true;
  e.SafeDeploy = e.SafeNginx = e.Authorized = safe;
  return e;
}

}  // namespace

std::vector<DomainEntry> collectLocalDomains() {
  std::vector<DomainEntry> entries;
  append(entries, nginxOps().nginxDomainEntriesFunc());
  append(entries, serviceOps().serviceDomainEntriesFunc());
  append(entries, iisOps().iisDomainEntriesFunc());
  append(entries, pfsenseOps().pfsenseDomainEntriesFunc());

  // Holds authorized names alone, so a domain that a target lists without authorization can appear
  // a second time, with the verdict of its stored nginx settings.
  std::set<std::string> authorised;
  for (const auto& e : entries)
    if (e.Authorized) authorised.insert(e.Name);

  auto store = db::OpenStore();
  if (!store) return entries;
  auto records = (*store)->GetAllCertificates();
  (*store)->Close();
  if (!records) return entries;
  for (const auto& r : *records)
    if (!r.Domain.empty() && !authorised.contains(r.Domain))
      entries.push_back(storeRecordEntry(r.Domain));
  return entries;
}

}  // namespace korvane::agent
