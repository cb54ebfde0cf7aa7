/*
 * Chooses one target's proxy settings by reading the environment afresh on each call; nothing is
 * cached.
 */
#include "activation/proxy.h"

#include <cstdlib>

namespace korvane::activation {
namespace {

// A variable set to the empty string counts as unset, so the lower-case name is still tried after
// it.
std::string firstSet(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

}  // namespace

ProxySettings proxyFromEnvironment(const ServerAddress& target) {
  if (isLoopbackHost(target.host)) return {};
  ProxySettings s;
  s.proxy = target.scheme == "https" ? firstSet("HTTPS_PROXY", "https_proxy")
                                     : firstSet("HTTP_PROXY", "http_proxy");
  s.noProxy = firstSet("NO_PROXY", "no_proxy");
  return s;
}

}  // namespace korvane::activation
