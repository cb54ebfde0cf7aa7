/*
 * Describes the running system and assembles heartbeats around that description. The name comes
 * from the operatingSystemText hook, by default the registry with fallbacks, and CurrentSystemInfo
 * trims and shortens it. heartbeatHead fills the fields both builders share; BuildHeartbeatRequest
 * then copies the lists into a record, while BuildHeartbeatBody passes them by reference and
 * returns finished JSON text.
 */
#include "activation/system_info.h"

#include <fmt/format.h>

#include "activation/client.h"
#include "platform/system.h"
#include "util/trim.h"

namespace korvane::activation {
namespace {

constexpr char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr size_t kMaxOsName = 128;

std::string registryText(const char* value) {
  auto text = platform::readRegistryString(kVersionKey, value);
  // A value that cannot be read becomes empty text, which is what moves the caller on to its next
  // choice.
  return text ? *text : std::string();
}

std::string defaultOperatingSystemText() {
  std::string product = registryText("ProductName");
  // Product "Windows Server" with build "20348" gives "Windows Server (build 20348)"; without a
  // build number the product stands alone.
  if (!product.empty()) {
    std::string build = registryText("CurrentBuildNumber");
    return build.empty() ? product : fmt::format("{} (build {})", product, build);
  }
  // On Windows "cmd /c ver" prints the version line here. Other systems have
  // no such command; their release name carries the same information.
  if (std::string name = util::trimSpace(platform::osName()); !name.empty()) return name;
  return "Windows";
}

}  // namespace

platform::Hook<std::string()> operatingSystemText(defaultOperatingSystemText);

std::string cutUtf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte to be dropped. Cutting "ab€" (2 + 3 bytes) at 3 starts on the
  // second byte of the sign, steps back to its first at index 2 and keeps "ab".
  size_t end = max;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

SystemInfo CurrentSystemInfo() {
  std::string text = util::trimSpace(operatingSystemText());
  if (text.empty()) text = "windows";
  return SystemInfo{cutUtf8(std::move(text), kMaxOsName), "amd64"};
}

namespace {

// Every field but the lists.
HeartbeatRequest heartbeatHead(const std::string& version, const std::string& approvalMode,
                               size_t domainCount) {
  HeartbeatRequest r;
  r.Version = version;
  r.Platform = "windows";
  r.DeployProtocolVersion = 3;
  r.Capabilities = {"auto-discovery", "managed-include", "http-01", "pfsense"};
  // Only the exact text "local" is sent as "local"; every other value goes out as "auto".
  r.ApprovalMode = approvalMode == "local" ? "local" : "auto";
  r.System = CurrentSystemInfo();
  r.CertCount = static_cast<int64_t>(domainCount);
  return r;
}

}  // namespace

HeartbeatRequest BuildHeartbeatRequest(const std::string& version, const std::string& approvalMode,
                                       const std::vector<ServiceReport>& services,
                                       const std::vector<DomainEntry>& domains,
                                       const std::vector<std::string>& publishedChallenges) {
  HeartbeatRequest r = heartbeatHead(version, approvalMode, domains.size());
  r.Services = services;
  r.Domains = domains;
  r.PublishedChallenges = publishedChallenges;
  return r;
}

std::string BuildHeartbeatBody(const std::string& version, const std::string& approvalMode,
                               const std::vector<ServiceReport>& services,
                               const std::vector<DomainEntry>& domains,
                               const std::vector<std::string>& publishedChallenges) {
  const HeartbeatRequest head = heartbeatHead(version, approvalMode, domains.size());
  // HeartbeatParts holds references, so head and the lists must live until the text is built.
  return heartbeatBody(HeartbeatParts{head, services, domains, publishedChallenges});
}

}  // namespace korvane::activation
