// Site entries: one per IIS site and usable host name, computed from the
// stored inventory at every use, with the HTTPS binding a deployment would
// replace, a local probe address, HTTP-01 eligibility and the first reason
// that blocks automatic deployment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iis/inventory.h"
#include "platform/hook.h"

namespace korvane::iis {

inline constexpr size_t kMaxListenBytes = 64;

inline constexpr const char* kReasonSiteName = "IIS 站点名称包含不支持的字符";
inline constexpr const char* kReasonWildcard = "通配符主机名暂不支持自动部署";
inline constexpr const char* kReasonHostName = "IIS 主机名包含不支持的字符";
inline constexpr const char* kReasonStopped = "IIS 站点已停止";
inline constexpr const char* kReasonCCS = "IIS 绑定使用集中式证书存储（CCS），暂不支持自动部署";
inline constexpr const char* kReasonSharedNoSNI =
    "同一 IP:端口上有多个 HTTPS 站点但该绑定未启用 SNI，请在 IIS 绑定中勾选“需要服务器名称指示”";
inline constexpr const char* kReasonNoSNI =
    "IIS HTTPS 绑定未启用 SNI（需要服务器名称指示），暂不支持自动部署";
inline constexpr const char* kReasonFixedIP =
    "IIS 绑定指定了 IP 地址，暂不支持自动部署（请改为“全部未分配”）";
inline constexpr const char* kReasonCertStore =
    "IIS 绑定的证书不在本机 My/WebHosting 证书存储中，无法安全回滚";
inline constexpr const char* kReasonOtherSite = "同一域名已有 HTTPS 站点，请改为接管该站点";

struct iisBindingAddress {
  std::string IP;  // "*" for all unassigned addresses
  int Port = 0;
  std::string Host;  // lower case, no trailing dot
};

struct iisParsedBinding {
  iisInventoryBinding Binding;
  iisBindingAddress Address;
  bool https = false;
};

struct iisSiteEntry {
  std::string BindingID, BlockID, Site, Host;
  std::vector<std::string> ServerNames, Listens;
  std::string PhysicalPath;
  bool HTTPS = false;
  std::string IP = "*";
  int Port = 443;
  std::string CertStore, HTTPProbe;
  int64_t CertNotAfter = 0;
  std::string CertIssuer;
  bool AcmeHTTPEligible = false;
  std::string Reason;
};

std::string iisBindingID(std::string_view site, std::string_view host);
std::string iisBlockID(std::string_view site, std::string_view host);
std::string iisInstanceID();
// Id of a registered IIS service binding.
std::string iisServiceBindingID(std::string_view site, std::string_view ip, int64_t port,
                                std::string_view domain);

// "IP:port:host"; none when any part is malformed.
std::optional<iisBindingAddress> parseIISBindingInformation(std::string_view info);
// The site's http and https bindings whose information parses, in order.
std::vector<iisParsedBinding> parsedIISBindings(const iisInventorySite& site);

// 1 to 256 bytes without * ? [ ] ' " ` $ CR LF NUL: the site names whose
// entries may be deployed automatically. A registered binding's name meets
// only the binding check; the scripts take any name as data.
bool iisSiteNameValid(std::string_view name);
bool iisCertStoreSupported(std::string_view store);

using DirExists = std::function<bool(const std::string& path)>;
// Default: the path names an existing directory, links followed.
extern platform::Hook<bool(const std::string& path)> iisDirExists;

struct iisEntryList {
  std::vector<iisSiteEntry> entries;      // sorted by BindingID
  std::vector<std::string> sitesWithoutHosts;  // sorted
};
iisEntryList iisEntries(const iisInventory& inv, const DirExists& dirExists);

}  // namespace korvane::iis
