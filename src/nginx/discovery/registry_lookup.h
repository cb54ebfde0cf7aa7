// Scans that update the registry, and the lookups the task road, local
// authorisation, plans and HTTP-01 preparation make in it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nginx/discovery/registry.h"
#include "nginx/instance/settings.h"
#include "nginx/discovery/site.h"
#include "nginx/discovery/site_scan.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kMultipleBindings =
    "domain has multiple Nginx bindings; a bindingId is required";
inline constexpr const char* kBindingNotAuthorized =
    "bindingId is not locally authorized for this domain";
inline constexpr const char* kInvalidBindingID = "绑定 ID 无效";
inline constexpr const char* kSiteNotScanned = "未在最近一次扫描中找到该站点，请稍后重试";
inline constexpr const char* kInstanceGone = "该站点所属的 nginx 实例已不存在";
inline constexpr const char* kSiteGone = "该站点已不在当前 nginx 配置中";

struct NginxScanResult {
  std::vector<NginxSite> sites;
  std::optional<Error> rememberError;  // the scan worked but was not stored
};
// The nginx-scan operation: DiscoverNginx, then rememberNginxScan. Takes no
// scan lock.
Result<NginxScanResult> ScanNginxInstance(const NginxSettings& s);
// Under the installation's scan lock: scan through discoverNginxFunc and
// remember the sites; the files left out come back with them.
Result<siteScan> rescanNginxInstance(const NginxSettings& s);

// The domain's binding (exact, case-sensitive domain), the one with
// bindingId when it is not empty; none without error when the domain has no
// binding and no id was named.
Result<std::optional<NginxBinding>> findNginxBinding(const std::string& domain,
                                                     const std::string& bindingId);

struct scannedSiteFound {
  NginxSettings settings;
  nginxScanRecord record;
};
// Carried by the error of scannedSite when the record exists but its
// instance does not.
struct orphanScanRecord : platform::ErrorDetail {
  nginxScanRecord record;
};
Result<scannedSiteFound> scannedSite(const std::string& bindingId);

// The live site of that id after a rescan, with offsets and source hash.
Result<NginxSite> freshSite(const NginxSettings& s, const std::string& bindingId);

// A binding of that id exists and was not approved automatically; false
// also when the registry cannot be read.
bool locallyAuthorized(const std::string& bindingId);

}  // namespace korvane::nginx
