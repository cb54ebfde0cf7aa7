/*
 * Deploys a certificate to a plain HTTP server block by writing a new version directory and
 * pointing the managed snippet at it. The pair is validated first, the site is looked up afresh,
 * and the names served now are compared with the new leaf before anything is written. A plan then
 * gathers the file changes, which one transaction applies and verifies against the new
 * fingerprint. Pruning and rescanning come only after that transaction succeeds.
 */
#include <set>

#include "agent/deploy_errors.h"
#include "nginx/instance/command.h"
#include "nginx/instance/locator.h"
#include "nginx/managed/managed.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/reports.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"
#include "tx/pair_tx.h"
#include "util/files.h"
#include "util/logger.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using platform::env;
using platform::joinPath;

constexpr uint32_t kVersionDirMode = 0700;

// The certificate the managed site serves now: the new leaf must keep its
// names. Returns the old fingerprint, empty when there is none.
Result<std::string> checkServedNames(const NginxSite& site, X509* newLeaf) {
  // An unmanaged site, or a snippet whose certificate cannot be read, has no names to preserve and
  // yields an empty fingerprint.
  if (!site.Managed) return std::string();
  auto [cert, key] = snippetCertificate(site.ManagedSnippet);
  if (cert.empty()) return std::string();
  if (auto names = tx::preserveCertificateNames(cert, key, newLeaf); !names)
    return fail(agent::NginxDeployError(reason::kCertificateInvalid, names.error()));
  return leafFingerprint(cert);
}

std::string instanceVersion(const std::string& instanceId) {
  // Takes the version from the stored service reports; an instance without a report gives an empty
  // string.
  for (const auto& s : storedNginxServices())
    if (s.Kind == "nginx" && s.InstanceID == instanceId) return s.Version;
  return {};
}

std::string snippetName(const std::string& snippet) {
  std::string base = platform::baseName(snippet);
  constexpr std::string_view kExt = ".conf";
  // For example "sites/ab12.conf" gives "ab12", which becomes the snippet's folder name under the
  // certificates directory.
  if (base.ends_with(kExt)) base.resize(base.size() - kExt.size());
  return base;
}

// What a deployment will write, worked out before the transaction. newSnippet also decides whether
// the server block's configuration file has to change, and certDir is kept for pruning afterwards.
struct ManagedPlan {
  std::string snippet;
  bool newSnippet = false;
  std::string certDir, versionDir;
  std::vector<fileChange> changes;
};

// Not a pure planning step: it creates the managed directories and the snippet's certificate
// directory. The version directory itself is left to the caller.
Result<ManagedPlan> planManagedChange(bool redirect, const db::Certificate& record,
                                      const NginxSite& site, const std::string& managedDir) {
  ManagedPlan p;
  if (auto st = ensureManagedDirs(managedDir); !st)
    return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  p.snippet = site.Managed ? site.ManagedSnippet : std::string();
  // Covers a first deployment and also a managed site that has no snippet path recorded.
  if (p.snippet.empty()) {
    // Starts empty because a single name is allocated here; the check on disk rules out existing
    // snippets.
    std::set<std::string> taken;
    auto path = allocateSnippetPath(managedDir, taken);
    if (!path) return fail(agent::NginxDeployError(reason::kWriteFailed, path.error()));
    p.snippet = std::move(*path);
    p.newSnippet = true;
  }
  p.certDir = joinPath(joinPath(managedDir, kManagedCertsDir), snippetName(p.snippet));
  // If v3 is the highest version present, this gives 4 and the files go to v4.
  auto version = nextCertVersion(p.certDir);
  if (!version) return fail(agent::NginxDeployError(reason::kWriteFailed, version.error()));
  p.versionDir = joinPath(p.certDir, "v" + std::to_string(*version));

  // The separate "http2" directive exists from nginx 1.25.1 on; an older nginx would reject the
  // snippet containing it.
  const bool http2 = nginxVersionAtLeast(instanceVersion(site.InstanceID), 1, 25, 1);
  auto text = renderManagedSnippet(managedDir, p.versionDir, site.ListensIPv6, http2, redirect);
  if (!text) return fail(agent::NginxDeployError(reason::kWriteFailed, text.error()));

  // The PEM files must be new, so a version already written is never overwritten. The snippet must
  // be new only when its name was just allocated; otherwise it is replaced to switch versions.
  p.changes = {
      {.Path = joinPath(p.versionDir, kManagedChainFile),
       .Data = record.PublicKey,
       .Mode = 0644,
       .MustBeNew = true,
       .ACL = platform::newFileInherit},
      {.Path = joinPath(p.versionDir, kManagedKeyFile),
       .Data = record.PrivateKey,
       .Mode = 0600,
       .MustBeNew = true,
       .ACL = platform::newFileNginxReadable},
      {.Path = p.snippet,
       .Data = std::move(*text),
       .Mode = 0644,
       .MustBeNew = p.newSnippet,
       .ACL = platform::newFileInherit},
  };
  // A block that already has a snippet includes it, so its configuration file stays untouched.
  if (p.newSnippet) {
    auto config = includeChanges({includeRequest{site, p.snippet}});
    if (!config) return fail(agent::NginxDeployError(reason::kNginxConfigFailed, config.error()));
    p.changes.insert(p.changes.end(), config->begin(), config->end());
  }
  return p;
}

}  // namespace

Result<std::string> deployManagedWith(bool redirect, const NginxRunner& run,
                                      const NginxVerifier& verify, const db::Certificate& record,
                                      const NginxBinding& binding) {
  auto leaf = util::validateDeployCertificate(record.Domain, record.PublicKey, record.PrivateKey);
  if (!leaf) return fail(agent::NginxDeployError(reason::kCertificateInvalid, leaf.error()));
  const std::string fingerprint = util::certificateFingerprint(leaf->get());

  // The site is read again because the configuration may have changed since the binding was made.
  auto site = freshSite(binding.Settings, binding.ID);
  if (!site) return fail(agent::NginxDeployError(reason::kBindingInvalid, site.error()));
  if (site->Mode != "http" || !site->Reason.empty() || !site->AcmeHTTPEligible)
    return fail(agent::NginxDeployError(
        reason::kBindingInvalid,
        Error("site is no longer a plain HTTP block that can be managed: " + site->Reason)));
  auto oldFingerprint = checkServedNames(*site, leaf->get());
  if (!oldFingerprint) return fail(oldFingerprint.error());

  const std::string managedDir = nginxManagedDir(binding.Settings);
  auto plan = planManagedChange(redirect, record, *site, managedDir);
  if (!plan) return fail(plan.error());
  // Must come after planning, which picks the version number, and before the transaction, which
  // writes the two PEM files into this directory.
  if (auto st = env().createDir(plan->versionDir, kVersionDirMode); !st)
    return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  // On failure the new version directory is removed on a best-effort basis; the removal result is
  // ignored so that the caller gets the transaction's error.
  if (auto st = runManagedTx(run, verify, binding.Settings, record.Domain,
                             joinPath(managedDir, kManagedBackupsDir), plan->changes, fingerprint,
                             *oldFingerprint);
      !st) {
    (void)env().removeDir(plan->versionDir);
    return fail(st.error());
  }
  // Waits for success so that older versions remain while the switch can still fail. After v4 is
  // deployed, v3 and v4 stay if both are complete.
  pruneCertVersions(plan->certDir, kManagedVersionsKept);
  // The certificate is already being served, so a failed rescan is logged and does not fail the
  // deployment.
  if (auto sites = rescanNginxInstance(binding.Settings); !sites)
    util::logLine("[deploy] rescan after managed deploy failed: {}", sites.error().text());
  return fingerprint;
}

Result<std::string> deployManagedBinding(bool redirect, const db::Certificate& record,
                                         const NginxBinding& binding) {
  // The lambdas reach the hooks at call time, so a replaced hook takes effect here too.
  return deployManagedWith(
      redirect,
      [](const NginxSettings& s, const std::string& action) { return runNginxFunc(s, action); },
      [](const NginxSettings& s, const std::string& name, const std::string& fp) {
        return verifyNginxTLSFunc(s, name, fp);
      },
      record, binding);
}

}  // namespace korvane::nginx
