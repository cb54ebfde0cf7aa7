/*
 * Checks a server record by looking only: the two files and the prefix through stat, the verify
 * address by parsing it. checkServerSettings runs the helpers one after another and returns the
 * first failure, so a record with several faults reports one at a time. Nothing is written,
 * started or connected to here.
 */
#include "tx/server_check.h"

#include <arpa/inet.h>

#include "platform/env.h"
#include "util/host_port.h"

namespace korvane::tx {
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
  // A failed stat and a path that is no directory give the same message, so the cause is not
  // passed on.
  if (!info || info->type != platform::FileType::Directory)
    return fail("nginx prefix must be an existing directory");
  return {};
}

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // A host name such as localhost parses as neither family and is refused; no lookup is made.
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address written in IPv6 form is that IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Status checkVerifyAddress(const std::string& address) {
  auto parts = util::splitHostPort(address);
  if (!parts || parts->second.empty() || !isLoopbackIP(parts->first)) return fail(kBadVerifyAddress);
  return {};
}

}  // namespace

Status checkServerSettings(const Server& s) {
  if (auto st = checkFile("binary", s.Binary); !st) return st;
  if (auto st = checkFile("config", s.Config); !st) return st;
  if (auto st = checkPrefix(s.Prefix); !st) return st;
  return checkVerifyAddress(s.VerifyAddress);
}

}  // namespace korvane::tx
