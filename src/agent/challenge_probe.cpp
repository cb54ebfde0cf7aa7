/*
 * Proves that a folder is served at the HTTP-01 path by writing a random file there and fetching
 * it until the body matches. Once the file is written, a guard object removes it on every return.
 * A stop or a request that cannot be built ends the probe at once; other failures are kept as the
 * last reason and retried until the attempts run out.
 */
#include "agent/challenge_probe.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/trim.h"

namespace korvane::agent {
namespace {

constexpr size_t kProbeRandomBytes = 16;
constexpr size_t kProbeNameBytes = 8;

// Removes the probe file when the probe returns, whatever the outcome.
class ProbeFile {
 public:
  // Takes charge of a file that already exists, so it is built after the write succeeds. Copying
  // is deleted because each copy would remove the same path.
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

Status probeChallengeDir(const std::string& folder, const std::string& address,
                         const std::string& host, int attempts) {
  auto random = probeRandomFunc();
  if (!random) return fail(random.error());
  // Checked here as well because the hook may supply another source, and the name and content
  // below rely on all 16 bytes.
  if (random->size() != kProbeRandomBytes) return fail("secure random source gave a short read");
  // 8 bytes give 16 hex digits for the name and 16 bytes give 32 for the content. A page that
  // merely echoes the requested URL lacks the second half and so cannot match.
  const std::string name =
      kProbeFilePrefix + util::toHex(std::string_view(*random).substr(0, kProbeNameBytes));
  const std::string content = util::toHex(*random);
  const std::string path = platform::joinPath(folder, name);
  if (auto st = util::replaceAtomicACL(path, content, 0644, platform::newFileInherit); !st)
    return fail(Error::wrapIn("写入探测文件失败：", st.error()));
  ProbeFile cleanup(path);

  const std::string url = "http://" + address + "/.well-known/acme-challenge/" + name;
  std::string last;
  const platform::CancelToken stop = platform::threadStop();
  for (int i = 0; i < attempts; ++i) {
    // No pause before the first try: 8 attempts mean 7 pauses, 3.5 s in all, besides up to 2 s for
    // each request.
    if (i > 0) platform::sleepFor(kProbePause);
    // Tested after the pause, so a stop that came during it prevents the next request.
    if (stop.cancelled()) return fail(Error::typed(platform::Stopped{}, "probe: stopped"));
    auto reply = probeGet(url, host);
    if (!reply) {
      if (reply.error().bad) return fail(reply.error().error);
      last = reply.error().error.text();
      continue;
    }
    // Surrounding whitespace is tolerated. A 200 with another body, such as a catch-all page, is a
    // miss and is reported as "HTTP 200".
    if (reply->status == 200 && util::trimSpace(reply->body) == content) return {};
    last = fmt::format("HTTP {}", reply->status);
  }
  return fail(fmt::format(
      "已插入验证配置，但本机访问 http://{}/.well-known/acme-challenge/ "
      "未返回验证文件（{}），请检查是否有其他配置拦截了该路径",
      host, last));
}

}  // namespace korvane::agent
