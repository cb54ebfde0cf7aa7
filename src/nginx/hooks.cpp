#include "nginx/hooks.h"

#include "agent/nginx_hooks.h"
#include "nginx/binding_resolve.h"
#include "nginx/discovery.h"
#include "nginx/pem_deploy.h"
#include "nginx/recovery.h"
#include "nginx/reports.h"
#include "nginx/settings.h"
#include "nginx/transaction.h"

namespace korvane::nginx {

void installNginxHooks() {
  // Never undone: detached workers may still call the hooks while the
  // process ends.
  static auto* settings =
      new decltype(agent::nginxSettingsFunc)::Override(agent::nginxSettingsFunc, nginxSettings);
  (void)settings;
  static auto* deploy =
      new decltype(agent::deployNginxFunc)::Override(agent::deployNginxFunc, deployNginx);
  (void)deploy;
  static auto* resolve = new decltype(agent::resolveTaskNginxBindingFunc)::Override(
      agent::resolveTaskNginxBindingFunc, resolveTaskBinding);
  (void)resolve;
  // The heartbeat loop does not wait for discovery: a pass that is under
  // way when it stops just ends with the process.
  static auto* discovery = new decltype(agent::startDiscoveryFunc)::Override(
      agent::startDiscoveryFunc,
      [](util::CancelToken token) { startNginxDiscoveryLoop(std::move(token)).detach(); });
  (void)discovery;
  static auto* domains = new decltype(agent::nginxDomainEntriesFunc)::Override(
      agent::nginxDomainEntriesFunc, collectNginxBindings);
  (void)domains;
  static auto* services = new decltype(agent::serviceReportsFunc)::Override(
      agent::serviceReportsFunc, discoveredServices);
  (void)services;
  static auto* recovery = new decltype(agent::recoverNginxFunc)::Override(
      agent::recoverNginxFunc, recoverNginxInstances);
  (void)recovery;
  installPemHooks();
}

}  // namespace korvane::nginx
