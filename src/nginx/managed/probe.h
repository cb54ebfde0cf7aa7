// The local probe of a prepared site: a random file is put into the
// challenge folder and fetched back over plain HTTP from this host, with the
// site's host name, as the ACME server would fetch a token. IIS preparation
// probes its own folders the same way.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nginx/discovery/site.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

inline constexpr int kProbeAttempts = 8;
inline constexpr std::chrono::milliseconds kProbeRequestLimit{2000};
inline constexpr std::chrono::milliseconds kProbePause{500};
inline constexpr size_t kProbeBodyCap = 4096;
inline constexpr const char* kProbeFilePrefix = "brisval-probe.";

// The address to probe ("127.0.0.1:80", "[::1]:80" or a listen's own host
// with ":80"); none when the site takes no plain HTTP on port 80.
std::optional<std::string> probeAddress(const std::vector<std::string>& listens);
// The first real server name, lower-cased; else the site's domain.
std::string probeHost(const NginxSite& site);

// In the managed acme webroot.
Status probeChallengeAt(const std::string& managedDir, const std::string& address,
                        const std::string& host, int attempts);
// The probe file is removed again whatever the outcome.
Status probeChallengeDir(const std::string& folder, const std::string& address,
                         const std::string& host, int attempts);

// A site without a port-80 listen is not probed and passes.
Status probePreparedSite(const std::string& managedDir, const NginxSite& site);
extern platform::Hook<Status(const std::string& managedDir, const NginxSite& site)>
    probePreparedSiteFunc;

// 16 bytes of the secure random source: the file name takes the first 8 in
// hexadecimal, the content all 16.
extern platform::Hook<Result<std::string>()> probeRandomFunc;

struct probeReply {
  long status = 0;
  std::string body;  // at most kProbeBodyCap bytes
};
// One GET of the url with that Host header, without proxy or redirects.
// bad is set when the request cannot be built at all.
struct probeFailure {
  Error error;
  bool bad = false;
};
std::expected<probeReply, probeFailure> probeGet(const std::string& url, const std::string& host);

}  // namespace korvane::nginx
