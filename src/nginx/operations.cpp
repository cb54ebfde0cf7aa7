/*
 * Connects the slots of the shared set returned by agent::nginxOps() to this library's functions,
 * one install per slot. Nothing nginx-related runs here: control enters the installed functions
 * later, when a slot is called.
 */
#include "nginx/operations.h"

#include "agent/ops/nginx.h"
#include "nginx/deploy/recovery.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/discovery.h"
#include "nginx/discovery/reports.h"
#include "nginx/instance/locator.h"
#include "nginx/instance/settings.h"
#include "nginx/managed/binding_resolve.h"
#include "nginx/managed/challenge_dirs.h"
#include "nginx/managed/managed.h"
#include "nginx/managed/prepare.h"

namespace korvane::nginx {

void installNginxOperations() {
  // Must stay a reference: the installs have to land in the shared set, as a local copy would be
  // dropped on return.
  auto& ops = agent::nginxOps();
  ops.resolveTaskNginxBindingFunc.install(resolveTaskBinding);
  ops.nginxSettingsFunc.install(nginxSettings);
  ops.deployNginxFunc.install(deployNginx);
  ops.recoverNginxFunc.install(recoverNginxInstances);
  ops.nginxDomainEntriesFunc.install(collectNginxBindings);
  ops.serviceReportsFunc.install(storedNginxServices);
  ops.prepareNginxBindingsFunc.install(prepareNginxBindings);
  ops.recordPrepareErrorsFunc.install(recordPrepareErrors);
  ops.prepareErrorsFunc.install(storedPrepareErrors);
  ops.nginxChallengeDirsFunc.install(readNginxChallengeDirs);
  ops.runNginxAutoDiscoveryFunc.install(RunNginxAutoDiscovery);
  ops.detectNginxExecutableFunc.install(DetectNginxExecutable);
}

}  // namespace korvane::nginx
