/*
 * Finds a site's challenge directory through its instance and holds the one set of nginx hooks.
 */
#include "agent/ops/nginx.h"

namespace korvane::agent {

std::string NginxChallengeDirs::forBinding(const std::string& bindingId) const {
  auto site = siteInstance.find(bindingId);
  if (site == siteInstance.end()) return {};
  auto dir = byInstance.find(site->second);
  // An instance can be known and still have no directory.
  return dir == byInstance.end() ? std::string() : dir->second;
}

NginxOperations& nginxOps() {
  static auto* ops = new NginxOperations();
  return *ops;
}

}  // namespace korvane::agent
