#include "nginx/instance/settings.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "config/store.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

using platform::env;

constexpr const char* kBadVerifyAddress = "TLS verification must use a local loopback IP:port";

Status checkFile(const std::string& what, const std::string& path) {
  if (!platform::isAbsolutePath(path)) return fail("nginx " + what + " must be an absolute local path");
  auto info = env().stat(path);
  if (!info) return failWrap("nginx " + what, info.error());
  if (info->type != platform::FileType::Regular) return fail("nginx " + what + " is not a regular file");
  return {};
}

Status checkPrefix(const std::string& prefix) {
  if (prefix.empty()) return {};
  if (!platform::isAbsolutePath(prefix)) return fail("nginx prefix must be absolute");
  auto info = env().stat(prefix);
  if (!info || info->type != platform::FileType::Directory)
    return fail("nginx prefix must be an existing directory");
  return {};
}

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address written in IPv6 form is that IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Status checkVerifyAddress(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts || parts->second.empty() || !isLoopbackIP(parts->first)) return fail(kBadVerifyAddress);
  return {};
}

std::string readKey(const std::string& section, const char* key) {
  auto value = config::GetConfig(section, key);
  return value ? *value : std::string();
}

}  // namespace

Status validate(const NginxSettings& s) {
  if (auto st = checkFile("binary", s.Binary); !st) return st;
  if (auto st = checkFile("config", s.Config); !st) return st;
  if (auto st = checkPrefix(s.Prefix); !st) return st;
  return checkVerifyAddress(s.VerifyAddress);
}

Status validateNginx(const NginxSettings& s) {
  if (s.Prefix.empty())
    return fail("Windows Nginx requires --nginx-prefix set to its actual startup directory");
  return validate(s);
}

Result<DomainNginxSettings> nginxSettings(const std::string& domain) {
  const std::string section = kSectionPrefix + domain;
  auto enabled = config::GetConfig(section, "enabled");
  if (!enabled) return fail(enabled.error());
  if (*enabled != "true") return DomainNginxSettings{};
  DomainNginxSettings out;
  out.enabled = true;
  out.settings.Binary = readKey(section, "binary");
  out.settings.Config = readKey(section, "config");
  out.settings.Prefix = readKey(section, "prefix");
  out.settings.VerifyAddress = readKey(section, "verify_address");
  if (auto st = validateNginx(out.settings); !st) return fail(st.error());
  return out;
}

}  // namespace korvane::nginx
