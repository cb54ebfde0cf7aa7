/*
 * Handles a deployment task for the service bindings: it settles whether a binding claims the
 * task, then fetches, checks and deploys the certificate and reports the outcome. claimTask yields
 * nothing, a binding or a finished refusal, and handleServiceTask acts on which one it got. The
 * claim is settled before the deploy lock is taken; the deployment and its report happen under it.
 */
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "agent/service_bindings.h"
#include "agent/task_road.h"
#include "platform/clock.h"
#include "util/trim.h"

namespace korvane::agent {
namespace {

using activation::DeployResultRequest;
using activation::PendingTask;

constexpr const char* kMultipleServiceBindings =
    "multiple local service bindings require bindingId";
constexpr const char* kMultipleLocalServices = "multiple local services require bindingId";

DeployResultRequest refused(const PendingTask& task, std::string message) {
  return taskOutcome(task.TaskId, "failed", reason::kBindingInvalid, std::move(message));
}

// The binding that takes the task, or the outcome that refuses it.
using Claim = std::variant<ServiceBinding, DeployResultRequest>;

// An enabled (or unreadable) "nginx:" section, or an nginx binding of the
// domain (or a registry that cannot tell).
bool hasNginxTarget(const std::string& domain) {
  auto section = nginxOps().nginxSettingsFunc(domain);
  if (!section || section->enabled) return true;
  auto binding = nginxOps().resolveTaskNginxBindingFunc(domain, "");
  return !binding || binding->has_value();
}

// None: no service binding claims the task and the nginx road goes on.
std::optional<Claim> claimTask(const PendingTask& task) {
  auto table = loadServiceBindings();
  if (!table) return std::nullopt;
  std::optional<ServiceBinding> found;
  for (const auto& [id, b] : *table) {
    // The domain has to match even when the task names an id. With bindings "a" and "b" on one
    // domain, a task without an id meets both and is refused, while one naming "b" skips "a" and
    // finds a single match.
    if (b.Domain != task.Domain || (!task.BindingID.empty() && b.ID != task.BindingID)) continue;
    if (found) return refused(task, kMultipleServiceBindings);
    found = b;
  }
  // IIS is asked only when no registered binding matched, so a registered one takes precedence
  // over a site found automatically.
  if (!found) {
    auto site = iisOps().autoIISBindingFunc(task.Domain, task.BindingID);
    if (!site) return refused(task, site.error().text());
    if (!*site) return std::nullopt;
    found = std::move(**site);
  }
  // Without an id, a service and an nginx target on the same domain cannot be told apart, so the
  // task is refused rather than guessed. Naming an id skips this check.
  if (task.BindingID.empty() && hasNginxTarget(task.Domain))
    return refused(task, kMultipleLocalServices);
  return *found;
}

// Fetch, check and deployment; returns the served fingerprint.
Result<std::string> deployService(const activation::Credentials& creds, const PendingTask& task,
                                  const ServiceBinding& b) {
  auto fetched = fetchDeployCertificateFunc(creds, task.TaskId);
  if (!fetched) return fail(fetched.error());
  // Comes before either deployment, so a certificate that fails the check changes nothing on the
  // host.
  if (auto st = validateTaskCertificate(task, fetched->Crt, fetched->Key, fetched->IC); !st)
    return fail(st.error());
  const std::string chain = withChain(fetched->Crt, fetched->IC);
  // Every mode other than IIS goes on to the PEM deployment below.
  if (b.Mode == kServiceModeIIS)
    return iisOps().deployIISServiceFunc(chain, fetched->Key, task.Redirect, b);

  db::Certificate record;
  record.Domain = b.Domain;
  record.CertPath = b.CertPath;
  record.KeyPath = b.KeyPath;
  record.CertSource = "mirvo";
  // Holds the certificate with its intermediate, not the leaf alone.
  record.PublicKey = chain;
  record.PrivateKey = fetched->Key;
  return serviceOps().deployPemServiceFunc(b, record);
}

}  // namespace

// False means the task was not claimed and may go elsewhere. True means it ends here, even when a
// stop left it without an outcome.
bool handleServiceTask(const activation::Credentials& creds, const PendingTask& task) {
  auto claim = claimTask(task);
  if (!claim) return false;
  if (const auto* refusal = std::get_if<DeployResultRequest>(&*claim)) {
    reportOutcome(creds, *refusal);
    return true;
  }
  const auto& binding = std::get<ServiceBinding>(*claim);

  // Held until the outcome is delivered, so the next service deployment
  // never overtakes this one's report.
  std::lock_guard lock(deployLock());
  // Asked after the lock is obtained, since a stop may have come during the wait.
  if (taskStopRequested()) {
    logLeftForLater(task.TaskId);
    return true;
  }
  auto seen = deployService(creds, task, binding);
  DeployResultRequest result;
  if (seen) {
    result.TaskId = task.TaskId;
    result.Status = "success";
    result.Fingerprint = *seen;
    result.VerifiedAt = platform::unixMillisNow();
  } else {
    result = taskOutcome(task.TaskId, "failed", reason::kServiceDeployFailed, seen.error().text());
  }
  reportOutcome(creds, result);
  return true;
}

}  // namespace korvane::agent
