/*
 * Supplies the defaults a deployment target inherits: the task's domain as certificate name, the
 * shared deploy lock and the wording of failures.
 */
#include "agent/deploy_target.h"

#include "agent/deploy_errors.h"
#include "agent/locks.h"

namespace korvane::agent {

std::string DeployTarget::certificateName(const activation::PendingTask& task) const {
  return task.Domain;
}

LockPolicy DeployTarget::lockPolicy() const { return {&deployLock(), false}; }

// Check and Deploy causes pass through unwrapped, so their code comes from kinds they already
// carry, or is "unknown".
TaskFailure DeployTarget::failure(TaskStep step, const Error& cause) const {
  Error e = cause;
  if (step == TaskStep::Fetch) e = FetchError(cause);
  if (step == TaskStep::Certificate) e = NginxDeployError(reason::kCertificateInvalid, cause);
  return {reasonCodeFor(e), e.text()};
}

}  // namespace korvane::agent
