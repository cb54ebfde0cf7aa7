// Error kinds that carry a deployment's reason code through wrapped and
// joined causes, and the choice of a task's reason code from a cause chain.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::agent {

// Reason codes sent with a failed or skipped task result.
namespace reason {
inline constexpr const char* kCertificateInvalid = "certificate_invalid";
inline constexpr const char* kBindingInvalid = "binding_invalid";
inline constexpr const char* kNoLocalConfig = "no_local_config";
inline constexpr const char* kNginxConfigFailed = "nginx_config_failed";
inline constexpr const char* kFetchFailed = "fetch_failed";
inline constexpr const char* kWriteFailed = "write_failed";
inline constexpr const char* kReloadFailed = "reload_failed";
inline constexpr const char* kTlsVerifyFailed = "tls_verify_failed";
inline constexpr const char* kDeployLocked = "deploy_locked";
inline constexpr const char* kRollbackFailed = "rollback_failed";
inline constexpr const char* kServiceDeployFailed = "service_deploy_failed";
inline constexpr const char* kUnknown = "unknown";
}  // namespace reason

struct FetchErrorKind : platform::ErrorDetail {};
struct WriteErrorKind : platform::ErrorDetail {};
struct ReloadErrorKind : platform::ErrorDetail {};
struct NginxDeployErrorKind : platform::ErrorDetail {
  explicit NginxDeployErrorKind(std::string r) : Reason(std::move(r)) {}
  std::string Reason;
};

struct TargetFailure {
  std::string TargetType, TargetName, RefID, ReasonCode;
  Error Wrap{""};
  // "%s/%s [%s]: %v"
  std::string text() const;
};
// Not unwrapped: the task road reads it only to pick a reason code.
struct TargetErrorKind : platform::ErrorDetail {
  std::vector<TargetFailure> Targets;
};

// "fetch: <cause>", "write: <cause>", "reload: <cause>".
Error FetchError(Error cause);
Error WriteError(Error cause);
Error ReloadError(Error cause);
// "<reason>: <cause>".
Error NginxDeployError(std::string reason, Error cause);
// One target: its text; more: "<n> target(s) failed: <first target's text>".
// Its causes are not part of the chain.
Error TargetError(std::vector<TargetFailure> targets);

// NginxDeployError's reason, else fetch_failed, write_failed, the first
// target's code, reload_failed, else unknown.
std::string reasonCodeFor(const Error& e);

}  // namespace korvane::agent
