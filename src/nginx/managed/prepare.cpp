/*
 * Prepares a set of binding ids for HTTP validation, instance by instance. Ids are looked up in
 * the stored scan and grouped by the nginx instance they belong to; each group is then rescanned,
 * planned, applied in one transaction and probed. When a joint transaction fails, its plans are
 * tried one at a time, so that a faulty block fails alone. Outcomes gather in one result map in
 * which a later step overwrites an earlier one, so the order planning, probing, applying matters.
 */
#include "nginx/managed/prepare.h"

#include <set>
#include <string_view>

#include "nginx/instance/command.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/managed/probe.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/scan_support.h"
#include "util/files.h"
#include "util/logger.h"

namespace korvane::nginx {
namespace {

constexpr size_t kInstanceKeyLength = 24;

// The NUL bytes keep the fields apart: without them "ab" + "c" and "a" + "bc" would give the same
// key and merge two instances into one batch.
std::string instanceKey(const NginxSettings& s) {
  std::string joined = s.Binary;
  joined += '\0';
  joined += s.Config;
  joined += '\0';
  joined += s.Prefix;
  return util::digestText(joined).substr(0, kInstanceKeyLength);
}

struct instanceBatch {
  NginxSettings settings;
  std::vector<std::string> ids;
};

// Gives the whole batch the same error. The block ids come from the stored scan, since this runs
// when no fresh site list can be used.
void failAll(prepareResults& results, const std::vector<std::string>& ids,
             const scannedBlocks& scanned, const Error& err) {
  for (const auto& id : ids) {
    auto block = scanned.find(id);
    results[id] = {block == scanned.end() ? "" : block->second, err};
  }
}

// A managed site whose snippet is in place counts as prepared only while
// the probe still gets through: an earlier probe failure leaves the snippet
// installed, and a retry must not report that block as ready.
void probeManaged(prepareResults& results, const std::vector<std::string>& ids,
                  const std::map<std::string, NginxSite>& sitesById,
                  const std::string& managedDir) {
  std::map<std::string, Status> byBlock;
  for (const auto& id : ids) {
    const NginxSite& site = sitesById.at(id);
    // Several ids can share one server block, so the probe runs once per block and its status is
    // reused for the others.
    auto [it, fresh] = byBlock.try_emplace(site.BlockID);
    if (fresh) it->second = probePreparedSiteFunc(managedDir, site);
    // Only failures are written. The success entry was already set by planPrepares, so its decided
    // results must be in the map before this runs.
    if (!it->second) results[id].Err = it->second.error();
  }
}

std::map<std::string, NginxSite> byBindingId(std::vector<NginxSite> sites) {
  std::map<std::string, NginxSite> out;
  // On a duplicate binding id the first site stays. The key is copied before the site's content is
  // moved, because a pair builds its first member first.
  for (auto& site : sites) out.emplace(site.BindingID, std::move(site));
  return out;
}

// A retry after an earlier plan changed the files is planned on the files as
// they now stand; the old scan would only report them as changed.
void retryAlone(prepareResults& results, const NginxSettings& settings, const NginxRunner& runner,
                const std::string& managedDir, const preparePlan& plan,
                const scannedBlocks& scanned) {
  auto again = rescanNginxInstance(settings);
  if (!again) {
    for (const auto& id : plan.ids)
      results[id] = {plan.site.BlockID,
                     Error::wrapIn("重新扫描 nginx 配置失败：", again.error())};
    return;
  }
  const auto sitesById = byBindingId(std::move(again->sites));
  // Planning may now reach another answer than before: an earlier retry can have made the block
  // managed already, in which case it is only probed and not changed again.
  preparePlanning replanned = planPrepares(sitesById, plan.ids, managedDir, scanned);
  for (auto& [id, result] : replanned.decided) results[id] = std::move(result);
  probeManaged(results, replanned.alreadyManaged, sitesById, managedDir);
  // At most one plan comes back, because all ids of the old plan named the same block unless the
  // rescan now splits them; the loop covers both cases.
  for (const auto& fresh : replanned.plans)
    finishPlan(results, applyPreparePlans(settings, runner, managedDir, {fresh}), managedDir,
               fresh);
}

void applyAndFinish(prepareResults& results, const NginxSettings& settings,
                    const NginxRunner& runner, const std::string& managedDir,
                    const std::vector<preparePlan>& plans, const scannedBlocks& scanned) {
  Status together = applyPreparePlans(settings, runner, managedDir, plans);
  // A single failed plan is not retried, since running it alone would repeat the same transaction.
  // With plans A, B and C, a joint failure leads to A alone, then B and C, each after its own
  // rescan.
  if (!together && plans.size() > 1) {
    // One block that breaks the configuration test must not keep the
    // others from being prepared.
    finishPlan(results, applyPreparePlans(settings, runner, managedDir, {plans.front()}),
               managedDir, plans.front());
    for (size_t i = 1; i < plans.size(); ++i)
      retryAlone(results, settings, runner, managedDir, plans[i], scanned);
    return;
  }
  for (const auto& plan : plans) finishPlan(results, together, managedDir, plan);
}

}  // namespace

prepareResults prepareInstance(const NginxSettings& settings, const NginxRunner& runner,
                               const std::vector<std::string>& ids, const scannedBlocks& scanned) {
  prepareResults results;
  auto sites = rescanNginxInstance(settings);
  if (!sites) {
    failAll(results, ids, scanned, Error::wrapIn("重新扫描 nginx 配置失败：", sites.error()));
    return results;
  }
  const std::string managedDir = nginxManagedDir(settings);
  // The folders must exist before planning, which picks snippet paths inside the managed
  // directory.
  if (auto st = ensureManagedDirs(managedDir); !st) {
    failAll(results, ids, scanned, st.error());
    return results;
  }
  const auto sitesById = byBindingId(std::move(sites->sites));

  preparePlanning planning = planPrepares(sitesById, ids, managedDir, scanned);
  // This assignment replaces the map, so it has to come before the probes and the transaction
  // write their outcomes into it.
  results = std::move(planning.decided);
  probeManaged(results, planning.alreadyManaged, sitesById, managedDir);
  if (planning.plans.empty()) return results;

  applyAndFinish(results, settings, runner, managedDir, planning.plans, scanned);
  // The changes have been made by now, so a failed rescan is only logged and does not alter any
  // result.
  if (auto again = rescanNginxInstance(settings); !again)
    util::logLine("[prepare] rescan after prepare failed: {}", again.error().text());
  return results;
}

prepareResults prepareNginxBindings(const std::vector<std::string>& ids) {
  return prepareBindings(ids, [](const NginxSettings& s, const std::string& action) {
    return runNginxFunc(s, action);
  });
}

prepareResults prepareBindings(const std::vector<std::string>& ids, const NginxRunner& runner) {
  prepareResults results;
  scannedBlocks scanned;
  std::map<std::string, instanceBatch> batches;  // by instance key, ascending
  for (const auto& id : ids) {
    auto found = scannedSite(id);
    if (!found) {
      // An orphan record still knows its block, so the failure can be stored against that block;
      // for other lookup errors the block id stays empty.
      auto* orphan = found.error().find<orphanScanRecord>();
      results[id] = {orphan ? orphan->record.Site.BlockID : "", found.error()};
      continue;
    }
    scanned[id] = found->record.Site.BlockID;
    auto& batch = batches[instanceKey(found->settings)];
    // The key covers only the binary, configuration and prefix. Any other setting used for the
    // batch is that of its first id.
    if (batch.ids.empty()) batch.settings = found->settings;
    batch.ids.push_back(id);
  }
  for (const auto& [key, batch] : batches)
    for (auto& [id, result] : prepareInstance(batch.settings, runner, batch.ids, scanned))
      results[id] = std::move(result);
  return results;
}

}  // namespace korvane::nginx
