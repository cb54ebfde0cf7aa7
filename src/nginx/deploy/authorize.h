// How an nginx binding comes into being: local authorisation of a scanned
// HTTPS site, automatic approval of a site a task names, and registration of
// a domain with explicit certificate and key paths. The agent only ever
// writes to paths that the site's own live configuration names, on the
// instance that was scanned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nginx/discovery/registry.h"
#include "nginx/instance/settings.h"
#include "nginx/discovery/site.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kScanNotFound = "未找到这个扫描绑定，请在本机重新运行 nginx-scan";
inline constexpr const char* kScanTooOld = "扫描结果已超过 24 小时，请重新运行 nginx-scan";
inline constexpr const char* kScanInstanceMissing = "扫描实例不存在，请重新运行 nginx-scan";
inline constexpr const char* kOtherInstance =
    "指定的 Nginx 参数不是此绑定所属实例，请使用原扫描参数";
inline constexpr const char* kNotLive = "此绑定已不在活动配置中，请重新运行 nginx-scan";
inline constexpr const char* kDuplicateLive = "活动配置中有重复绑定，不能自动授权";
inline constexpr const char* kHTTPSite =
    "这是 HTTP 站点，请先运行 nginx-plan 预览，再运行 nginx-approve 授权";
inline constexpr const char* kNotAuthorizablePrefix = "此配置不能自动授权：";
// Follows the server-level include refusal: registration names the files
// outright, so the operator takes over what the scan could not see.
inline constexpr const char* kRegisterInstead = "。确认证书与私钥路径后在本机登记：";
inline constexpr const char* kAmbiguousDomain =
    "同一实例有多个同域名 HTTPS 绑定，请先在本机消除歧义";
inline constexpr const char* kChangedSinceScan =
    "配置在扫描后发生了变化，请重新运行 nginx-scan 并检查结果";
inline constexpr const char* kUnresolvedPaths =
    "证书与私钥必须是两个已确定的绝对路径；相对路径请确认 nginx 主配置路径后重扫";
inline constexpr const char* kChangedBeforeAuthorize =
    "配置在授权前发生了变化，请重新运行 nginx-scan";

inline constexpr const char* kAutoWrongDomain = "bindingId does not belong to this domain";
inline constexpr const char* kAutoNotDeployable = "site cannot be deployed automatically: ";
inline constexpr const char* kAutoNoManagedInclude =
    "http block cannot serve the managed include (server-level redirect or no port 80 listen)";
inline constexpr const char* kAutoUnresolvedPaths =
    "certificate and key must be two resolved absolute paths";

inline constexpr const char* kInvalidDomain = "invalid domain";

using NginxDiscover = std::function<Result<std::vector<NginxSite>>(const NginxSettings&)>;

struct scannedInstance {
  NginxSettings settings;
  nginxScanRecord record;
};
// The instance of a scan record at most 24 hours old; each non-empty
// override replaces that field, and only VerifyAddress may actually differ.
Result<scannedInstance> resolveScannedNginxInstance(const std::string& bindingId,
                                                    const std::string& binary,
                                                    const std::string& config,
                                                    const std::string& prefix,
                                                    const std::string& verifyAddress);

// Authorises a scanned HTTPS site only when the live configuration still
// shows it exactly as scanned. The configuration is not changed.
Result<NginxBinding> authorizeNginxBindingWith(const std::string& bindingId,
                                               const NginxDiscover& discover,
                                               const std::string& binary,
                                               const std::string& config,
                                               const std::string& prefix,
                                               const std::string& verifyAddress);
Result<NginxBinding> AuthorizeNginxBinding(const std::string& bindingId, const std::string& binary,
                                           const std::string& config, const std::string& prefix,
                                           const std::string& verifyAddress);

// Approval in mode "auto": derived afresh from the live configuration.
Result<NginxBinding> autoNginxBinding(const std::string& domain, const std::string& bindingId);

// Two different absolute paths without nginx variables or line breaks.
bool resolvedPathPair(const std::string& certPath, const std::string& keyPath);

// The binding of a registration: the live site with exactly these paths when
// a scan finds one, else the registration id and the main configuration.
Status addHTTPSBinding(const std::string& domain, const std::string& certPath,
                       const std::string& keyPath, const NginxSettings& settings);
// Checks the files and the instance, writes the domain's "nginx:" section and
// local-store record, and stores the binding.
Status RegisterNginxSite(const std::string& domain, const std::string& certPath,
                         const std::string& keyPath, const NginxSettings& settings);
// First 32 hex characters of the digest over instance id, domain, certificate
// path and key path joined by zero bytes.
std::string registrationBindingID(const NginxSettings& settings, const std::string& domain,
                                  const std::string& certPath, const std::string& keyPath);

}  // namespace korvane::nginx
