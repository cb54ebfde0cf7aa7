// The proxy of one call, taken from the environment by the agent itself:
// libcurl on its own ignores the upper-case HTTP_PROXY.
#pragma once

#include <string>

#include "activation/server_address.h"

namespace korvane::activation {

struct ProxySettings {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // hosts that bypass the proxy, as NO_PROXY lists them
};

// HTTP_PROXY or HTTPS_PROXY by the target's scheme and NO_PROXY, the
// upper-case name first, then the lower-case one. A loopback target never
// goes through a proxy.
ProxySettings proxyFromEnvironment(const ServerAddress& target);

}  // namespace korvane::activation
