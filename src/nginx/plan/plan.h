// Giving a plain-HTTP server block HTTPS in two local steps: a preview that
// stores the exact change as a plan, and an approval that turns the plan
// into an "http" binding. Neither step touches the configuration; the first
// deployment to the binding writes it together with the certificate.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "nginx/deploy/authorize.h"
#include "nginx/instance/settings.h"
#include "nginx/discovery/site.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kPlanSiteNotEnabled = "site cannot be automatically enabled: ";
inline constexpr const char* kPlanOneServerName = "one explicit server_name is required";
inline constexpr const char* kPlanCertDir = "certificate directory must be an absolute literal path";
inline constexpr const char* kPlanScanChanged = "configuration changed; scan and preview again";
inline constexpr const char* kPlanVerifyPort = "invalid HTTPS verification port";
inline constexpr const char* kPlanNotLive = "binding ID is not in this active Nginx instance";
inline constexpr const char* kPlanDuplicateLive = "duplicate active binding ID";
inline constexpr const char* kPlanHTTPSExists =
    "domain already has an HTTPS server block; register that binding instead";
inline constexpr const char* kPlanInvalidID = "invalid plan ID";
inline constexpr const char* kPlanExpired = "plan expired; preview again";
inline constexpr const char* kPlanIntegrity = "plan integrity check failed";
inline constexpr const char* kPlanConfigChanged = "configuration changed; preview again";
inline constexpr const char* kPlanPathsInUse = "HTTP enablement requires unused certificate paths: ";
inline constexpr const char* kPlanCertDirSymlink = "certificate directory cannot contain symlinks";

struct NginxPlan {
  std::string ID;
  NginxSite Site;  // stored without block offsets and source hash
  NginxSettings Settings;
  std::string CertPath, KeyPath;
  std::string Before, After;  // the whole configuration file
  std::string BeforeHash, AfterHash;
  platform::TimePoint CreatedAt{};
};

nlohmann::ordered_json toJson(const NginxPlan& p);
Result<NginxPlan> decodeNginxPlan(const nlohmann::ordered_json& j);

// The first 32 hexadecimal characters of the digest over the binding id, the
// text before and the text after, joined by zero bytes.
std::string nginxPlanID(const std::string& bindingId, const std::string& before,
                        const std::string& after);

// "config/nginx-plans/<id>.json".
std::string nginxPlanPath(const std::string& id);

// The plan that inserts an HTTPS listen on the verification port and the
// certificate lines right after the "{" of the site's block.
Result<NginxPlan> BuildNginxHTTPPlan(const NginxSettings& settings, const NginxSite& site,
                                     const std::string& config, const std::string& certDir);

// The plan of a scanned HTTP site, built from the live configuration; the
// four overrides as in resolveScannedNginxInstance. Writes nothing.
Result<NginxPlan> previewNginxHTTPWith(const std::string& binary, const std::string& config,
                                       const std::string& prefix,
                                       const std::string& verifyAddress,
                                       const NginxDiscover& discover,
                                       const std::string& bindingId, const std::string& certDir);

struct NginxPlanPreview {
  NginxPlan plan;
  std::optional<Error> writeError;  // the plan was built but not stored
};
// previewNginxHTTPWith through discoverNginxFunc, then the plan is stored.
Result<NginxPlanPreview> PreviewNginxHTTP(const NginxSettings& overrides,
                                          const std::string& bindingId,
                                          const std::string& certDir);

// Header lines, then Before and After compared line by line.
std::string Diff(const NginxPlan& p);

// Checks the stored plan against the live configuration and stores the
// "http" binding that carries it.
Status ApproveNginxHTTP(const std::string& planId);

}  // namespace korvane::nginx
