/*
 * Decides what each binding id needs and carries out the resulting changes. Planning sorts the ids
 * into settled results, sites that are already managed and plans with one entry per server block,
 * without writing any configuration. Applying turns the plans into snippet files and include lines
 * for a single managed transaction, and finishing probes the site and gives each id of the plan
 * its outcome. Planning and applying must work from the same scan, because the include step checks
 * the files against it.
 */
#include <set>

#include "agent/approval.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/managed/managed_snippet.h"
#include "nginx/managed/managed_tx.h"
#include "nginx/managed/prepare.h"
#include "nginx/managed/probe.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

std::string scannedBlockOf(const scannedBlocks& scanned, const std::string& id) {
  auto it = scanned.find(id);
  return it == scanned.end() ? "" : it->second;
}

// The pointer leads into the vector and is only good until the next plan is added.
preparePlan* planFor(std::vector<preparePlan>& plans, const std::string& blockId) {
  for (auto& plan : plans)
    if (plan.site.BlockID == blockId) return &plan;
  return nullptr;
}

}  // namespace

bool fileExists(const std::string& path) {
  auto info = platform::env().stat(path);
  return info && info->type == platform::FileType::Regular;
}

preparePlanning planPrepares(const std::map<std::string, NginxSite>& sitesById,
                             const std::vector<std::string>& ids, const std::string& managedDir,
                             const scannedBlocks& scanned) {
  const bool localApproval = agent::ApprovalMode() != agent::kApprovalAuto;
  preparePlanning out;
  std::set<std::string> taken;
  for (const auto& id : ids) {
    auto found = sitesById.find(id);
    if (found == sitesById.end()) {
      out.decided[id] = {scannedBlockOf(scanned, id), Error(kSiteGone)};
      continue;
    }
    const NginxSite& site = found->second;
    // Approval comes first and is checked per id, so of two ids that share a block one can be
    // refused while the other is planned.
    if (localApproval && !locallyAuthorized(id)) {
      out.decided[id] = {site.BlockID, Error(kPrepareNeedsLocalApproval)};
    } else if (site.Managed && fileExists(site.ManagedSnippet)) {
      // A managed site whose snippet file is gone does not stop here. If it is eligible, it gets a
      // plan that writes the snippet again at its old path.
      out.decided[id] = {site.BlockID, std::nullopt};
      out.alreadyManaged.push_back(id);
    } else if (site.AcmeHTTPEligible) {
      // Ids of one block share a plan; a second plan would insert the include line twice into the
      // same block.
      if (auto* plan = planFor(out.plans, site.BlockID)) {
        plan->ids.push_back(id);
        continue;
      }
      // The third value is newSnippet: a site that is already managed has its include line and
      // only needs the file, while any other needs both.
      preparePlan plan{site, site.ManagedSnippet, !site.Managed, {id}};
      if (plan.newSnippet) {
        // The set lives across the whole loop because snippets planned earlier in this batch are
        // not on disk yet, so looking at the folder alone could not rule out their paths.
        auto path = allocateSnippetPath(managedDir, taken);
        if (!path) {
          out.decided[id] = {site.BlockID, path.error()};
          continue;
        }
        plan.snippet = *path;
      }
      out.plans.push_back(std::move(plan));
    } else if (!site.Reason.empty()) {
      out.decided[id] = {site.BlockID, Error("该站点不能使用 HTTP 验证：" + site.Reason)};
    } else {
      out.decided[id] = {site.BlockID, Error(kPrepareNoPort80)};
    }
  }
  return out;
}

Status applyPreparePlans(const NginxSettings& settings, const NginxRunner& runner,
                         const std::string& managedDir, const std::vector<preparePlan>& plans) {
  if (plans.empty()) return {};
  // The text depends only on the managed directory here, so one rendering serves all the plans.
  auto text = renderManagedSnippet(managedDir, "", false, false, false);
  if (!text) return fail(text.error());
  std::vector<fileChange> changes;
  std::vector<includeRequest> includes;
  for (const auto& plan : plans) {
    // MustBeNew also fits a managed site, as it is planned only when no regular file was found at
    // its snippet path. A file that appears in between stops the transaction.
    changes.push_back({.Path = plan.snippet, .Data = *text, .Mode = 0644, .MustBeNew = true,
                       .ACL = platform::newFileInherit});
    // All include requests are collected before includeChanges runs, so that two blocks in the
    // same configuration file end up in one change to it.
    if (plan.newSnippet) includes.push_back({plan.site, plan.snippet});
  }
  auto configs = includeChanges(includes);
  if (!configs) return fail(configs.error());
  changes.insert(changes.end(), configs->begin(), configs->end());
  NginxVerifier verifier = [](const NginxSettings& s, const std::string& name,
                              const std::string& fingerprint) {
    return verifyNginxTLSFunc(s, name, fingerprint);
  };
  // However many sites are changed, the transaction carries the domain of the first plan only.
  return runManagedTx(runner, verifier, settings, plans.front().site.Domain,
                      platform::joinPath(managedDir, kManagedBackupsDir), changes, "", "");
}

void finishPlan(prepareResults& results, const Status& outcome, const std::string& managedDir,
                const preparePlan& plan) {
  Status final = outcome;
  // A failed transaction skips the probe and its own error is reported; after a successful one,
  // the probe decides.
  if (final) final = probePreparedSiteFunc(managedDir, plan.site);
  for (const auto& id : plan.ids)
    results[id] = {plan.site.BlockID,
                   final ? std::nullopt : std::optional<Error>(final.error())};
}

}  // namespace korvane::nginx
