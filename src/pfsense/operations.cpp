/*
 * Fills the function slots of the object that agent::pfsenseOps() returns, so callers there reach
 * the pfSense functions through the slots and need not name them.
 */
#include "pfsense/operations.h"

#include "agent/ops/pfsense.h"
#include "pfsense/agent_side.h"
#include "pfsense/list_targets.h"

namespace korvane::pfsense {

void installPfSenseOperations() {
  auto& ops = agent::pfsenseOps();
  ops.claimPfSenseTaskFunc.install(claimPfSenseTask);
  ops.pfsenseDomainEntriesFunc.install(collectPfSenseEntries);
  ops.pfsenseServicesFunc.install(pfsenseServices);
  ops.runPfSenseDiscoveryFunc.install(RunPfSenseDiscovery);
  ops.loadListTargetsFunc.install(loadListTargets);
  ops.deployListTargetFunc.install(deployListTarget);
}

}  // namespace korvane::pfsense
