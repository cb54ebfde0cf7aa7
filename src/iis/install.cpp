/*
 * Plugs the functions of this namespace into the hooks of agent::iisOps(), through which the agent
 * side reaches them. Each call fills a different hook, so their order does not matter.
 */
#include "iis/install.h"

#include "agent/ops/iis.h"
#include "iis/binding.h"
#include "iis/journal.h"
#include "iis/prepare.h"
#include "iis/recovery.h"
#include "iis/reports.h"
#include "iis/transaction.h"

namespace korvane::iis {

void installIISOperations() {
  auto& ops = agent::iisOps();
  ops.autoIISBindingFunc.install(autoIISBinding);
  ops.validateIISBindingFunc.install(validateIISBinding);
  ops.deployIISServiceFunc.install(deployIISService);
  ops.recoverAutoIISJournalsFunc.install(recoverAutoIISJournals);
  ops.recoverIISServiceFunc.install(recoverIISService);
  ops.iisJournalLockPathFunc.install(iisJournalLockPath);
  ops.runIISAutoDiscoveryFunc.install(RunIISAutoDiscovery);
  ops.iisServicesFunc.install(iisServices);
  // The hook and the function have different names here, so a search for one does not lead to the
  // other.
  ops.iisDomainEntriesFunc.install(collectIISEntries);
  ops.isIISBindingFunc.install(isIISBinding);
  ops.prepareIISBindingsFunc.install(prepareIISBindings);
  ops.iisChallengeDirsFunc.install(iisChallengeDirs);
  ops.syncIISChallengesFunc.install(syncIISChallenges);
  ops.iisPublishedChallengesFunc.install(iisPublishedChallenges);
}

}  // namespace korvane::iis
