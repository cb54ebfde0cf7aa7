#include "nginx/managed/probe.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "nginx/managed/managed_dirs.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/settings.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/strings.h"
#include "util/trim.h"

namespace korvane::nginx {
namespace {

constexpr size_t kProbeRandomBytes = 16;
constexpr size_t kProbeNameBytes = 8;
constexpr const char* kLoopbackProbe = "127.0.0.1:80";

bool bareNumber(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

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

// Removes the probe file when the probe returns, whatever the outcome.
class ProbeFile {
 public:
  explicit ProbeFile(std::string path) : path_(std::move(path)) {}
  ~ProbeFile() { (void)platform::env().removeFile(path_); }
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;

 private:
  std::string path_;
};

}  // namespace

platform::Hook<Result<std::string>()> probeRandomFunc{[]() -> Result<std::string> {
  unsigned char buf[kProbeRandomBytes];
  if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source unavailable");
  return std::string(reinterpret_cast<const char*>(buf), sizeof buf);
}};

std::optional<std::string> probeAddress(const std::vector<std::string>& listens) {
  if (listens.empty()) return kLoopbackProbe;
  std::optional<std::string> first;
  for (const auto& addr : listens) {
    if (!listensOnPort80(addr)) continue;
    const std::string host = listenHost(addr);
    if (host.empty() || host == "*" || host == "0.0.0.0") return kLoopbackProbe;
    if (host == "::") return "[::1]:80";
    if (!first) first = host.find(':') != std::string::npos ? "[" + host + "]:80" : host + ":80";
  }
  return first;
}

std::string probeHost(const NginxSite& site) {
  for (const auto& name : site.ServerNames) {
    if (util::isPlaceholderServerName(name)) continue;
    if (name.find_first_of("*~$") != std::string::npos) continue;
    return util::lower(name);
  }
  return site.Domain;
}

Status probeChallengeDir(const std::string& folder, const std::string& address,
                         const std::string& host, int attempts) {
  auto random = probeRandomFunc();
  if (!random) return fail(random.error());
  if (random->size() != kProbeRandomBytes) return fail("secure random source gave a short read");
  const std::string name =
      kProbeFilePrefix + util::toHex(std::string_view(*random).substr(0, kProbeNameBytes));
  const std::string content = util::toHex(*random);
  const std::string path = platform::joinPath(folder, name);
  if (auto st = util::replaceAtomicACL(path, content, 0644, platform::newFileInherit); !st)
    return fail(Error::wrapIn("写入探测文件失败：", st.error()));
  ProbeFile cleanup(path);

  const std::string url = "http://" + address + "/.well-known/acme-challenge/" + name;
  std::string last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) platform::sleepFor(kProbePause);
    auto reply = probeGet(url, host);
    if (!reply) {
      if (reply.error().bad) return fail(reply.error().error);
      last = reply.error().error.text();
      continue;
    }
    if (reply->status == 200 && util::trimSpace(reply->body) == content) return {};
    last = fmt::format("HTTP {}", reply->status);
  }
  return fail(fmt::format(
      "已插入验证配置，但本机访问 http://{}/.well-known/acme-challenge/ "
      "未返回验证文件（{}），请检查是否有其他配置拦截了该路径",
      host, last));
}

Status probeChallengeAt(const std::string& managedDir, const std::string& address,
                        const std::string& host, int attempts) {
  return probeChallengeDir(managedChallengeDir(managedDir), address, host, attempts);
}

Status probePreparedSite(const std::string& managedDir, const NginxSite& site) {
  auto address = probeAddress(site.Listens);
  if (!address) return {};
  return probeChallengeAt(managedDir, *address, probeHost(site), kProbeAttempts);
}

platform::Hook<Status(const std::string&, const NginxSite&)> probePreparedSiteFunc{
    probePreparedSite};

}  // namespace korvane::nginx
