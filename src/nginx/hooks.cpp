#include "nginx/hooks.h"

#include <utility>

#include "agent/nginx_hooks.h"
#include "nginx/binding_resolve.h"
#include "nginx/discovery.h"
#include "nginx/managed.h"
#include "nginx/pem_deploy.h"
#include "nginx/prepare_queue.h"
#include "nginx/recovery.h"
#include "nginx/reports.h"
#include "nginx/settings.h"
#include "nginx/transaction.h"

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
  installForGood(agent::startDiscoveryFunc, [](util::CancelToken token) {
    startNginxDiscoveryLoop(std::move(token)).detach();
  });
  installForGood(agent::nginxDomainEntriesFunc, collectNginxBindings);
  installForGood(agent::serviceReportsFunc, discoveredServices);
  installForGood(agent::recoverNginxFunc, recoverNginxInstances);
  installPemHooks();
  installPrepareQueue();
}

}  // namespace korvane::nginx
