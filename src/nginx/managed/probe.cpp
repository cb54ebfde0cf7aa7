/*
 * Works out where and under which name a prepared site can be reached locally, then runs the
 * shared challenge probe there. The address comes from the site's listens and the host from its
 * server names; a site with no usable address passes without a request.
 */
#include "nginx/managed/probe.h"

#include <algorithm>
#include <cctype>

#include "nginx/managed/managed_dirs.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/settings.h"
#include "util/files.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

constexpr const char* kLoopbackProbe = "127.0.0.1:80";

bool bareNumber(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Reduces a listen to its bare host: "[::1]:80" gives "::1", and a plain port such as "80" gives
// an empty string, which stands for every address.
std::string listenHost(std::string_view addr) {
  std::string host;
  if (auto parts = splitHostPort(addr))
    host = parts->first;
  else if (!bareNumber(addr))
    host = std::string(addr);
  std::erase(host, '[');
  std::erase(host, ']');
  return host;
}

}  // namespace

std::optional<std::string> probeAddress(const std::vector<std::string>& listens) {
  // nginx listens on port 80 when a server block has no listen directive.
  if (listens.empty()) return kLoopbackProbe;
  std::optional<std::string> first;
  for (const auto& addr : listens) {
    if (!listensOnPort80(addr)) continue;
    const std::string host = listenHost(addr);
    // A wildcard ends the search even if a specific address came earlier in the list, since
    // loopback then reaches the site.
    if (host.empty() || host == "*" || host == "0.0.0.0") return kLoopbackProbe;
    if (host == "::") return "[::1]:80";
    // The brackets were stripped above and must return for IPv6, or the port could not be told
    // apart: "::1" becomes "[::1]:80".
    if (!first) first = host.find(':') != std::string::npos ? "[" + host + "]:80" : host + ":80";
  }
  return first;
}

std::string probeHost(const NginxSite& site) {
  for (const auto& name : site.ServerNames) {
    if (util::isPlaceholderServerName(name)) continue;
    // Wildcard, regular expression and variable names are patterns, not names that can be sent in
    // a Host header.
    if (name.find_first_of("*~$") != std::string::npos) continue;
    return util::lower(name);
  }
  return site.Domain;
}

Status probeChallengeAt(const std::string& managedDir, const std::string& address,
                        const std::string& host, int attempts) {
  return agent::probeChallengeDir(managedChallengeDir(managedDir), address, host, attempts);
}

Status probePreparedSite(const std::string& managedDir, const NginxSite& site) {
  auto address = probeAddress(site.Listens);
  if (!address) return {};
  return probeChallengeAt(managedDir, *address, probeHost(site), agent::kProbeAttempts);
}

platform::Hook<Status(const std::string&, const NginxSite&)> probePreparedSiteFunc{
    probePreparedSite};

}  // namespace korvane::nginx
