/*
 * Turns a registry snapshot into the domain entries and service list that are reported. Approved
 * bindings come first; a scan record whose id no listed binding took is then added as an entry of
 * its own, deployable only under automatic approval. Both kinds get the facts of their scanned
 * block where a scan record exists, and the result is ordered by binding id. The functions only
 * read the registry, so the approval mode passed in takes effect without a rewrite of it.
 */
#include "nginx/discovery/reports.h"

#include <algorithm>
#include <set>

#include "agent/approval.h"

namespace korvane::nginx {

using activation::DomainEntry;
using activation::ServiceReport;

namespace {

bool deployableMode(const std::string& mode) { return mode == "http" || mode == "https"; }

// An automatically approved binding stands only while approval is "auto" and
// its scanned site could still be approved that way.
bool listsBinding(const nginxRegistry& r, const NginxBinding& b, std::string_view approvalMode) {
  // Bindings not approved automatically are listed whatever the mode or the last scan says.
  if (!b.Auto) return true;
  auto rec = r.Scans.find(b.ID);
  return rec != r.Scans.end() && approvalMode == agent::kApprovalAuto &&
         rec->second.Site.Reason.empty() && deployableMode(rec->second.Site.Mode);
}

DomainEntry bindingEntry(const NginxBinding& b) {
  DomainEntry e;
  e.BindingID = b.ID;
  e.InstanceID = b.InstanceID;
  e.Mode = b.Mode;
  e.ConfigPath = b.ConfigPath;
  e.Name = b.Domain;
  auto valid = validateNginx(b.Settings);
  // Settings that fail validation leave the entry authorized but not safe to deploy, with the
  // error as its reason.
  if (!valid) e.Reason = valid.error().text();
  e.Authorized = e.HasLocalConfig = true;
  e.SafeDeploy = e.SafeNginx = valid.has_value();
  return e;
}

DomainEntry siteEntry(const nginxRegistry& r, const NginxSite& site,
                      std::string_view approvalMode) {
  DomainEntry e;
  e.BindingID = site.BindingID;
  e.InstanceID = site.InstanceID;
  e.Mode = site.Mode;
  e.ConfigPath = site.ConfigPath;
  e.Name = site.Domain;
  e.Reason = site.Reason;
  // One condition drives all four flags: under "auto", a site with mode "redirect", with any
  // reason, or of an instance the registry does not hold gets them all false.
  const bool deployable = approvalMode == agent::kApprovalAuto && site.Reason.empty() &&
                          deployableMode(site.Mode) && r.Instances.contains(site.InstanceID);
  e.Authorized = e.HasLocalConfig = e.SafeDeploy = e.SafeNginx = deployable;
  return e;
}

}  // namespace

DomainEntry withBlockFacts(const std::map<std::string, prepareFailure>& failures, DomainEntry e,
                           const nginxScanRecord& rec) {
  const NginxSite& s = rec.Site;
  e.BlockID = s.BlockID;
  e.ServerNames = s.ServerNames;
  e.Listens = s.Listens;
  e.Managed = s.Managed;
  e.AcmeHTTP = s.AcmeHTTP;
  e.AcmeHTTPEligible = s.AcmeHTTPEligible;
  e.CertNotAfter = s.CertNotAfter;
  e.CertIssuer = s.CertIssuer;
  // A success clears the failure, so one still active on a managed block
  // means its snippet is installed but does not answer: say so rather than
  // let acmeHttp alone claim the block ready.
  e.PrepareError = agent::activePrepareError(failures, s.BlockID, platform::now());
  return e;
}

std::vector<DomainEntry> nginxDomainEntries(const nginxRegistry& r,
                                            std::string_view approvalMode) {
  std::vector<DomainEntry> out;
  std::set<std::string> listed;
  for (const auto& [id, b] : r.Bindings) {
    // A binding skipped here stays out of listed, so its scan record, if there is one, is still
    // reported by the loop below through siteEntry.
    if (!listsBinding(r, b, approvalMode)) continue;
    listed.insert(id);
    DomainEntry e = bindingEntry(b);
    if (auto rec = r.Scans.find(id); rec != r.Scans.end())
      e = withBlockFacts(r.PrepareErrors, std::move(e), rec->second);
    out.push_back(std::move(e));
  }
  for (const auto& [id, rec] : r.Scans) {
    if (listed.contains(id)) continue;
    out.push_back(withBlockFacts(r.PrepareErrors, siteEntry(r, rec.Site, approvalMode), rec));
  }
  // Merges the two runs by id; being stable, it keeps entries with equal ids in the order they
  // were added.
  std::ranges::stable_sort(out, {}, &DomainEntry::BindingID);
  return out;
}

std::vector<DomainEntry> collectNginxBindings() {
  auto r = loadNginxRegistrySnapshot();
  if (!r) return {};
  return nginxDomainEntries(**r, agent::ApprovalMode());
}

std::vector<ServiceReport> storedNginxServices() {
  auto r = loadNginxRegistrySnapshot();
  return r ? (*r)->Services : std::vector<ServiceReport>{};
}

}  // namespace korvane::nginx
