/*
 * Approves a scanned site without an operator, taking HTTP as well as HTTPS sites. The stored scan
 * supplies the settings and the expected domain, while the paths and mode come from a fresh look
 * at the live site. The finished binding is then written together with its instance settings in a
 * single registry update.
 */
#include "nginx/deploy/authorize.h"
#include "nginx/discovery/registry_lookup.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {

Result<NginxBinding> autoNginxBinding(const std::string& domain, const std::string& bindingId) {
  auto scanned = scannedSite(bindingId);
  if (!scanned) return fail(scanned.error());
  if (!util::equalFold(scanned->record.Site.Domain, domain)) return fail(kAutoWrongDomain);
  auto site = freshSite(scanned->settings, bindingId);
  if (!site) return fail(site.error());
  if (!site->Reason.empty() || (site->Mode != "http" && site->Mode != "https"))
    return fail(kAutoNotDeployable + site->Reason);

  NginxBinding b;
  b.ID = site->BindingID;
  b.Domain = site->Domain;
  b.InstanceID = site->InstanceID;
  b.Mode = site->Mode;
  b.ConfigPath = site->ConfigPath;
  b.Settings = scanned->settings;
  b.Auto = true;
  if (site->Mode == "http") {
    // An HTTP site has no certificate paths to check, so this eligibility flag takes their place,
    // and the binding is marked as managed.
    if (!site->AcmeHTTPEligible) return fail(kAutoNoManagedInclude);
    b.Managed = true;
  } else {
    if (!resolvedPathPair(site->CertPath, site->KeyPath)) return fail(kAutoUnresolvedPaths);
    for (const auto* path : {&site->CertPath, &site->KeyPath})
      if (auto file = util::readDeployFile(*path); !file) return fail(file.error());
    b.CertPath = site->CertPath;
    b.KeyPath = site->KeyPath;
  }
  b.AuthorizedAt = platform::now();
  // Checked again under the registry lock: a local authorisation may have
  // landed during the rescan.
  auto st = updateNginxRegistry([&](nginxRegistry& r) -> Status {
    // A binding stored with Auto false is left untouched and the approval fails; one that was
    // itself automatic is simply replaced.
    if (auto it = r.Bindings.find(b.ID); it != r.Bindings.end() && !it->second.Auto)
      return fail(kBindingNotAuthorized);
    r.Bindings[b.ID] = b;
    r.Instances[b.InstanceID] = b.Settings;
    return {};
  });
  if (!st) return fail(st.error());
  return b;
}

}  // namespace korvane::nginx
