/*
 * Runs nginx scans that store their sites in the registry, and answers lookups by binding id or
 * domain. Lookups read a shared snapshot and copy out what they return, so a result stays valid
 * after the snapshot is released. scannedSite answers from stored records, while freshSite scans
 * again first.
 */
#include "nginx/discovery/registry_lookup.h"

#include <mutex>

#include "agent/locks.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/site_scan.h"

namespace korvane::nginx {
namespace {

// Accepts 1 to 128 ASCII letters, digits and "_.:-"; an id such as "a/b" is refused before the
// registry is read.
bool isBindingIDText(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<NginxScanResult> ScanNginxInstance(const NginxSettings& s) {
  auto sites = DiscoverNginx(s);
  if (!sites) return fail(sites.error());
  NginxScanResult out{std::move(*sites), std::nullopt};
  // A failure to store does not lose the sites: it travels beside them, whereas
  // rescanNginxInstance fails as a whole.
  if (auto st = rememberNginxScan(s, out.sites); !st) out.rememberError = st.error();
  return out;
}

Result<siteScan> rescanNginxInstance(const NginxSettings& s) {
  // The lock covers both scan and store, so a slower rescan cannot overwrite the result of a later
  // one under the same lock.
  std::lock_guard lock(instanceScanLock(s));
  auto scan = discoverNginxFunc(s);
  if (!scan) return fail(scan.error());
  if (auto st = rememberNginxScan(s, scan->sites); !st)
    return failWrap("Failed to save scan results", st.error());
  return scan;
}

Result<std::optional<NginxBinding>> findNginxBinding(const std::string& domain,
                                                     const std::string& bindingId) {
  auto r = loadNginxRegistrySnapshot();
  if (!r) return fail(r.error());
  std::optional<NginxBinding> found;
  for (const auto& [id, b] : (*r)->Bindings) {
    // An empty bindingId matches every binding of the domain, so two of them end in
    // kMultipleBindings.
    if (b.Domain != domain || (!bindingId.empty() && b.ID != bindingId)) continue;
    if (found) return fail(kMultipleBindings);
    found = b;
  }
  if (!found && !bindingId.empty()) return fail(kBindingNotAuthorized);
  return found;
}

Result<scannedSiteFound> scannedSite(const std::string& bindingId) {
  if (!isBindingIDText(bindingId)) return fail(kInvalidBindingID);
  auto r = loadNginxRegistrySnapshot();
  if (!r) return fail(r.error());
  auto rec = (*r)->Scans.find(bindingId);
  if (rec == (*r)->Scans.end()) return fail(kSiteNotScanned);
  auto inst = (*r)->Instances.find(rec->second.Site.InstanceID);
  if (inst == (*r)->Instances.end()) {
    // The error carries the record, so a caller can still use the site's details without its
    // instance.
    orphanScanRecord detail;
    detail.record = rec->second;
    return fail(Error::typed(std::move(detail), kInstanceGone));
  }
  return scannedSiteFound{inst->second, rec->second};
}

Result<NginxSite> freshSite(const NginxSettings& s, const std::string& bindingId) {
  auto scan = rescanNginxInstance(s);
  if (!scan) return fail(Error::wrapIn("重新扫描 nginx 配置失败：", scan.error()));
  for (auto& site : scan->sites)
    if (site.BindingID == bindingId) return std::move(site);
  return fail(kSiteGone);
}

bool locallyAuthorized(const std::string& bindingId) {
  auto r = loadNginxRegistrySnapshot();
  if (!r) return false;
  auto it = (*r)->Bindings.find(bindingId);
  // An automatically approved binding gives the same false as a missing one.
  return it != (*r)->Bindings.end() && !it->second.Auto;
}

}  // namespace korvane::nginx
