/*
 * Builds errors that pair readable text with a typed kind, then reads a reason code back from
 * those kinds. The text is for people; reasonCodeFor looks at the kinds alone, so rewording a
 * message doesn't change the code.
 */
#include "agent/deploy_errors.h"

#include <fmt/format.h>

namespace korvane::agent {

std::string TargetFailure::text() const {
  return fmt::format("{}/{} [{}]: {}", TargetType, TargetName, ReasonCode, Wrap.text());
}

Error FetchError(Error cause) { return Error::typed(FetchErrorKind{}, "fetch", std::move(cause)); }

Error WriteError(Error cause) { return Error::typed(WriteErrorKind{}, "write", std::move(cause)); }

Error ReloadError(Error cause) {
  return Error::typed(ReloadErrorKind{}, "reload", std::move(cause));
}

Error NginxDeployError(std::string reason, Error cause) {
  // Copied first, since the reason is needed both as text and inside the kind, which takes it by
  // move.
  std::string message = reason;
  return Error::typed(NginxDeployErrorKind{std::move(reason)}, std::move(message),
                      std::move(cause));
}

Error TargetError(std::vector<TargetFailure> targets) {
  // Composed before the list is moved into the kind below.
  std::string text;
  if (targets.size() == 1) {
    text = targets.front().text();
  } else if (targets.empty()) {
    text = "0 target(s) failed";
  } else {
    text = fmt::format("{} target(s) failed: {}", targets.size(), targets.front().text());
  }
  TargetErrorKind kind;
  kind.Targets = std::move(targets);
  return Error::typed(std::move(kind), std::move(text));
}

// The order of the tests decides when several kinds are present:
// NginxDeployError("nginx_config_failed", ReloadError(x)) gives nginx_config_failed, not
// reload_failed. A target error with an empty list is passed over.
std::string reasonCodeFor(const Error& e) {
  if (auto* d = e.find<NginxDeployErrorKind>()) return d->Reason;
  if (e.has<FetchErrorKind>()) return reason::kFetchFailed;
  if (e.has<WriteErrorKind>()) return reason::kWriteFailed;
  if (auto* t = e.find<TargetErrorKind>(); t && !t->Targets.empty())
    return t->Targets.front().ReasonCode;
  if (e.has<ReloadErrorKind>()) return reason::kReloadFailed;
  return reason::kUnknown;
}

}  // namespace korvane::agent
