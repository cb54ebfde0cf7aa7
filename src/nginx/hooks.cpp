#include "nginx/hooks.h"

#include "agent/nginx_hooks.h"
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
}

}  // namespace korvane::nginx
