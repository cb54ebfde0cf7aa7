// HTTP-01 preparation of nginx sites: the challenge-only snippet and its
// include line go into each requested server block in one managed
// transaction, and a local probe then proves that the challenge folder is
// served. Failures are kept per block for the heartbeat's domain report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/prepare.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/site.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kPrepareNeedsLocalApproval =
    "本机启用了本地审批，请先在服务器上授权该站点";
inline constexpr const char* kPrepareNoPort80 =
    "该站点没有监听 80 端口或在 server 级做了跳转，不能使用 HTTP 验证";

// The outcome of one binding id, as the engine's prepare queue takes it from
// every target. BlockID is empty when the id names no scanned site.
using agent::prepareResult;
using agent::prepareResults;

// One server block to change.
struct preparePlan {
  NginxSite site;  // as rescanned before the change
  std::string snippet;
  bool newSnippet = false;  // the block needs the include line too
  std::vector<std::string> ids;
};

// binding id -> block id of its stored scan record, for ids that fail before
// their instance is rescanned.
using scannedBlocks = std::map<std::string, std::string>;

// Every id gets a result; ids of one instance share one rescan and one
// transaction.
prepareResults prepareBindings(const std::vector<std::string>& ids, const NginxRunner& runner);
// prepareBindings with the nginx runs of runNginxFunc: nginx's part of each
// batch of the engine's prepare queue.
prepareResults prepareNginxBindings(const std::vector<std::string>& ids);
prepareResults prepareInstance(const NginxSettings& settings, const NginxRunner& runner,
                               const std::vector<std::string>& ids, const scannedBlocks& scanned);

struct preparePlanning {
  std::vector<preparePlan> plans;
  prepareResults decided;  // ids settled without a change
  // Ids of sites that are managed and whose snippet is in place.
  std::vector<std::string> alreadyManaged;
};
preparePlanning planPrepares(const std::map<std::string, NginxSite>& sitesById,
                             const std::vector<std::string>& ids, const std::string& managedDir,
                             const scannedBlocks& scanned);
Status applyPreparePlans(const NginxSettings& settings, const NginxRunner& runner,
                         const std::string& managedDir, const std::vector<preparePlan>& plans);
// Probes the site after a successful change; every id of the plan gets the
// final outcome.
void finishPlan(prepareResults& results, const Status& outcome, const std::string& managedDir,
                const preparePlan& plan);

// A regular file is there, links followed.
bool fileExists(const std::string& path);

// The operator's text for a preparation failure, at most 900 bytes.
std::string prepareErrorMessage(const Error& e);
// Records (or, with an empty message, clears) the block's failure and drops
// entries older than an hour. Nothing for an empty block id.
void setPrepareError(const std::string& blockId, const std::string& message);
// One message per block of the batch's results, whichever target prepared
// them: the first failing id of a block decides it; a block whose ids all
// succeeded gets an empty one, which clears an earlier failure.
void recordPrepareErrors(const std::vector<std::string>& ids, const prepareResults& results);
// The registry's block failures; none when it cannot be read.
std::map<std::string, agent::prepareFailure> storedPrepareErrors();

}  // namespace korvane::nginx
