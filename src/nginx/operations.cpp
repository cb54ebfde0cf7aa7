#include "nginx/operations.h"

#include <utility>

#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "nginx/deploy/binding_resolve.h"
#include "nginx/deploy/pem_deploy.h"
#include "nginx/deploy/recovery.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/discovery.h"
#include "nginx/discovery/reports.h"
#include "nginx/instance/locator.h"
#include "nginx/instance/settings.h"
#include "nginx/managed/challenge_dirs.h"
#include "nginx/managed/managed.h"
#include "nginx/managed/prepare_queue.h"

namespace korvane::nginx {

namespace {

void installNginxSet() {
  auto& ops = agent::nginxOps();
  ops.resolveTaskNginxBindingFunc.install(resolveTaskBinding);
  ops.nginxSettingsFunc.install(nginxSettings);
  ops.deployNginxFunc.install(deployNginx);
  ops.recoverNginxFunc.install(recoverNginxInstances);
  // The heartbeat loop does not wait for discovery: a pass that is under
  // way when it stops just ends with the process.
  ops.startDiscoveryFunc.install(
      [](platform::CancelToken token) { startNginxDiscoveryLoop(std::move(token)).detach(); });
  ops.nginxDomainEntriesFunc.install(collectNginxBindings);
  ops.serviceReportsFunc.install(storedNginxServices);
  ops.handleHeartbeatReplyFunc.install(
      [](const activation::HeartbeatResponseData& r) { processPrepareQueue().process(r); });
  ops.nginxChallengeDirsFunc.install(readNginxChallengeDirs);
  ops.runNginxAutoDiscoveryFunc.install(RunNginxAutoDiscovery);
  ops.detectNginxExecutableFunc.install(DetectNginxExecutable);
}

void installPemOperations() {
  auto& ops = agent::serviceOps();
  ops.validatePemSettingsFunc.install(validatePem);
  ops.deployPemServiceFunc.install(deployPemService);
  ops.recoverPemServiceFunc.install(recoverPemService);
  ops.pemLockPathFunc.install(pemLockPath);
}

}  // namespace

void installNginxOperations() {
  installNginxSet();
  installPemOperations();
  deployManagedBindingFunc.install(deployManagedBinding);
}

}  // namespace korvane::nginx
