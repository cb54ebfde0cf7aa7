#include "nginx/hooks.h"

#include <utility>

#include "agent/nginx_hooks.h"
#include "nginx/deploy/binding_resolve.h"
#include "nginx/discovery/discovery.h"
#include "nginx/managed/managed.h"
#include "nginx/deploy/pem_deploy.h"
#include "nginx/managed/prepare_queue.h"
#include "nginx/deploy/recovery.h"
#include "nginx/discovery/reports.h"
#include "nginx/instance/settings.h"
#include "nginx/deploy/transaction.h"

namespace korvane::nginx {

namespace {

// Never undone: detached workers may still call the hooks while the process
// ends.
template <class H, class F>
void installForGood(H& hook, F fn) {
  (void)new typename H::Override(hook, std::move(fn));
}

}  // namespace

void installNginxHooks() {
  installForGood(agent::nginxSettingsFunc, nginxSettings);
  installForGood(agent::deployNginxFunc, deployNginx);
  installForGood(agent::resolveTaskNginxBindingFunc, resolveTaskBinding);
  installForGood(deployManagedBindingFunc, deployManagedBinding);
  // The heartbeat loop does not wait for discovery: a pass that is under
  // way when it stops just ends with the process.
  installForGood(agent::startDiscoveryFunc, [](platform::CancelToken token) {
    startNginxDiscoveryLoop(std::move(token)).detach();
  });
  installForGood(agent::nginxDomainEntriesFunc, collectNginxBindings);
  installForGood(agent::serviceReportsFunc, discoveredServices);
  installForGood(agent::recoverNginxFunc, recoverNginxInstances);
  installPemHooks();
  installPrepareQueue();
}

}  // namespace korvane::nginx
