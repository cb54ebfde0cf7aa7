// The pfSense error vocabulary: REST and remote error records, the reason
// code a failed deployment carries, and the operator's English description
// of any pfSense failure.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::pfsense {

namespace reason {
inline constexpr const char* kAuthFailed = "pfsense_auth_failed";
inline constexpr const char* kUnreachable = "pfsense_unreachable";
inline constexpr const char* kRefIDNotFound = "pfsense_refid_not_found";
inline constexpr const char* kApplyFailed = "pfsense_apply_failed";
inline constexpr const char* kReloadFailed = "pfsense_reload_failed";
inline constexpr const char* kVerifyMismatch = "pfsense_verify_mismatch";
inline constexpr const char* kProtocol = "pfsense_protocol";
inline constexpr const char* kUnknown = "pfsense_unknown";
}  // namespace reason

// "pfsense api %d: %s"
struct APIError : platform::ErrorDetail {
  int Status = 0;
  std::string Message;
};
Error apiError(int status, std::string message);

// reason + ": " + message
struct RemoteError : platform::ErrorDetail {
  std::string Reason;
  std::string Message;
  bool RolledBack = false;
  std::vector<std::string> Uses, Names;
};
Error remoteError(RemoteError detail);
Error remoteError(std::string reason, std::string message);

// "[%s] %v": a failed deployment step with its reason code.
struct DeployErr : platform::ErrorDetail {
  std::string Reason;
};
Error deployErr(std::string reason, Error cause);

// A REST answer the agent cannot act on safely: a certificate without one
// integer id of its own, or an object of another refid than asked for.
// "pfsense api: %s"
struct RESTProtocolError : platform::ErrorDetail {
  std::string Message;
};
Error restProtocolError(std::string message);

struct HostKeyMismatch : platform::ErrorDetail {};
Error hostKeyMismatchError();

// The SSH transport is not part of this build.
struct SSHUnavailable : platform::ErrorDetail {};
// "pfSense over SSH is not available in this build"
Error sshUnavailableError();
// The reason of the first DeployErr in the chain, or "".
std::string Reason(const Error& e);
// What the operator reads; "" only for no error.
std::string Describe(const Error* e);
inline std::string Describe(const Error& e) { return Describe(&e); }

}  // namespace korvane::pfsense
