// The local probe of a prepared nginx site: the engine's challenge probe
// (agent/challenge_probe.h) on the managed acme webroot, at the address and
// host name the site's listens and names give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/challenge_probe.h"
#include "nginx/discovery/site.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

// The address to probe ("127.0.0.1:80", "[::1]:80" or a listen's own host
// with ":80"); none when the site takes no plain HTTP on port 80.
std::optional<std::string> probeAddress(const std::vector<std::string>& listens);
// The first real server name, lower-cased; else the site's domain.
std::string probeHost(const NginxSite& site);

// In the managed acme webroot.
Status probeChallengeAt(const std::string& managedDir, const std::string& address,
                        const std::string& host, int attempts);
// A site without a port-80 listen is not probed and passes.
Status probePreparedSite(const std::string& managedDir, const NginxSite& site);
extern platform::Hook<Status(const std::string& managedDir, const NginxSite& site)>
    probePreparedSiteFunc;

}  // namespace korvane::nginx
