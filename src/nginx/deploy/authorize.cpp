/*
 * Turns a scan record into a stored HTTPS binding once the site is shown to be unchanged since the
 * scan. Control runs from the registry record and its instance settings, through a fresh discovery
 * with those settings, to a comparison of the live site with the record, a digest of the
 * configuration file on disk and a read of both certificate files. The registry is written last,
 * so a refusal at an earlier step stores nothing. Discovery is passed in as a function, and the
 * public entry point supplies the real one.
 */
#include "nginx/deploy/authorize.h"

#include <chrono>

#include "nginx/discovery/block_facts.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/site_scan.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

constexpr auto kScanMaxAge = std::chrono::hours(24);

void overrideField(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// The nginx-register command line for the site on that instance; the
// certificate and key paths are the site's when both are resolved, else
// placeholders for the operator to fill in.
std::string registerCommandFor(const NginxSite& site, const NginxSettings& settings) {
  // Both paths are printed or neither: if the key path alone is unresolved, the certificate is
  // shown as a placeholder too.
  const bool known = resolvedPathPair(site.CertPath, site.KeyPath);
  return "korvane nginx-register --domain " + util::shellWord(site.Domain) + " --cert " +
         (known ? util::shellWord(site.CertPath) : "<证书路径>") + " --key " +
         (known ? util::shellWord(site.KeyPath) : "<私钥路径>") + " " + instanceFlags(settings);
}

// The refusal of a site whose scan cannot see everything the block holds.
Error notAuthorizable(const NginxSite& site, const NginxSettings& settings) {
  std::string text = kNotAuthorizablePrefix + site.Reason;
  // Registration is offered for this one reason; any other refusal ends after the reason text.
  if (site.Reason == kReasonServerInclude)
    text += kRegisterInstead + registerCommandFor(site, settings);
  return Error(std::move(text));
}

// The one live site of that id, checked for what local authorisation accepts.
Result<NginxSite> liveSite(const std::vector<NginxSite>& sites, const std::string& bindingId,
                           const NginxSettings& settings) {
  const NginxSite* found = nullptr;
  for (const auto& s : sites) {
    if (s.BindingID != bindingId) continue;
    // The loop goes on after a hit so that a duplicate is noticed instead of the first match being
    // taken.
    if (found) return fail(kDuplicateLive);
    found = &s;
  }
  if (!found) return fail(kNotLive);
  // Tested ahead of the general refusal so that an HTTP site gets the message naming the commands
  // meant for it.
  if (found->Mode == "http") return fail(kHTTPSite);
  if (found->Mode != "https" || !found->Reason.empty())
    return fail(notAuthorizable(*found, settings));
  for (const auto& s : sites)
    if (s.BindingID != bindingId && s.Domain == found->Domain && s.Mode == "https")
      return fail(kAmbiguousDomain);
  return *found;
}

// The binding id has already matched when this runs. These five values catch a site that kept its
// id while its instance, configuration content or paths changed.
bool sameAsScanned(const NginxSite& live, const nginxScanRecord& rec) {
  return live.InstanceID == rec.Site.InstanceID && live.ConfigPath == rec.Site.ConfigPath &&
         live.SourceHash == rec.SourceHash && live.CertPath == rec.Site.CertPath &&
         live.KeyPath == rec.Site.KeyPath;
}

}  // namespace

// Example: "/etc/ssl/$host.pem" is refused for its dollar sign, and a single file holding both
// certificate and key is refused because the two paths are equal.
bool resolvedPathPair(const std::string& certPath, const std::string& keyPath) {
  auto resolved = [](const std::string& p) {
    return platform::isAbsolutePath(p) && p.find_first_of("$\r\n") == std::string::npos;
  };
  return resolved(certPath) && resolved(keyPath) && certPath != keyPath;
}

Result<scannedInstance> resolveScannedNginxInstance(const std::string& bindingId,
                                                    const std::string& binary,
                                                    const std::string& config,
                                                    const std::string& prefix,
                                                    const std::string& verifyAddress) {
  auto r = loadNginxRegistry();
  if (!r) return fail(r.error());
  auto rec = r->Scans.find(bindingId);
  if (rec == r->Scans.end()) return fail(kScanNotFound);
  // The comparison is strict, so a record aged exactly 24 hours is still accepted.
  if (platform::now() - rec->second.ScannedAt > kScanMaxAge) return fail(kScanTooOld);
  auto inst = r->Instances.find(rec->second.Site.InstanceID);
  if (inst == r->Instances.end()) return fail(kScanInstanceMissing);

  // A copy: the overrides below leave the loaded registry entry as it was.
  NginxSettings s = inst->second;
  overrideField(s.Binary, binary);
  overrideField(s.Config, config);
  overrideField(s.Prefix, prefix);
  overrideField(s.VerifyAddress, verifyAddress);
  // The id is computed again from the overridden settings, so an override that leads to another
  // instance is refused before discovery runs with it.
  if (nginxInstanceID(s) != rec->second.Site.InstanceID) return fail(kOtherInstance);
  if (auto st = validateNginx(s); !st) return fail(st.error());
  return scannedInstance{std::move(s), rec->second};
}

Result<NginxBinding> authorizeNginxBindingWith(const std::string& bindingId,
                                               const NginxDiscover& discover,
                                               const std::string& binary,
                                               const std::string& config,
                                               const std::string& prefix,
                                               const std::string& verifyAddress) {
  auto scanned = resolveScannedNginxInstance(bindingId, binary, config, prefix, verifyAddress);
  if (!scanned) return fail(scanned.error());
  auto sites = discover(scanned->settings);
  if (!sites) return fail(sites.error());
  auto site = liveSite(*sites, bindingId, scanned->settings);
  if (!site) return fail(site.error());
  if (!sameAsScanned(*site, scanned->record)) return fail(kChangedSinceScan);
  if (!resolvedPathPair(site->CertPath, site->KeyPath)) return fail(kUnresolvedPaths);

  // The scan may have raced an edit; the file as it is now must be the one
  // that was scanned.
  auto source = util::readDeployFile(site->ConfigPath);
  if (!source) return fail(source.error());
  if (util::digestText(source->content) != scanned->record.SourceHash)
    return fail(kChangedBeforeAuthorize);
  // The contents are dropped; the read is there so that a missing or unreadable file stops the
  // authorisation before anything is saved.
  for (const auto* path : {&site->CertPath, &site->KeyPath})
    if (auto file = util::readDeployFile(*path); !file) return fail(file.error());

  NginxBinding b;
  b.ID = site->BindingID;
  b.Domain = site->Domain;
  b.InstanceID = site->InstanceID;
  b.Mode = "https";
  b.ConfigPath = site->ConfigPath;
  b.Settings = scanned->settings;
  b.CertPath = site->CertPath;
  b.KeyPath = site->KeyPath;
  b.AuthorizedAt = platform::now();
  if (auto st = saveNginxBinding(b); !st) return fail(st.error());
  return b;
}

Result<NginxBinding> AuthorizeNginxBinding(const std::string& bindingId, const std::string& binary,
                                           const std::string& config, const std::string& prefix,
                                           const std::string& verifyAddress) {
  return authorizeNginxBindingWith(bindingId, DiscoverNginx, binary, config, prefix, verifyAddress);
}

}  // namespace korvane::nginx
