#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "agent/service_bindings.h"
#include "agent/service_bindings_hooks.h"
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

DeployResultRequest failedOutcome(int64_t taskId, std::string reasonCode, std::string message) {
  DeployResultRequest r;
  r.TaskId = taskId;
  r.Status = "failed";
  r.ReasonCode = std::move(reasonCode);
  r.ErrorMessage = std::move(message);
  return r;
}

DeployResultRequest refused(const PendingTask& task, std::string message) {
  return failedOutcome(task.TaskId, reason::kBindingInvalid, std::move(message));
}

// The binding that takes the task, or the outcome that refuses it.
using Claim = std::variant<ServiceBinding, DeployResultRequest>;

// An enabled (or unreadable) "nginx:" section, or an nginx binding of the
// domain (or a registry that cannot tell).
bool hasNginxTarget(const std::string& domain) {
  auto section = nginxSettingsFunc(domain);
  if (!section || section->enabled) return true;
  auto binding = resolveTaskNginxBindingFunc(domain, "");
  return !binding || binding->has_value();
}

// None: no service binding claims the task and the nginx road goes on.
std::optional<Claim> claimTask(const PendingTask& task) {
  auto table = loadServiceBindings();
  if (!table) return std::nullopt;
  std::optional<ServiceBinding> found;
  for (const auto& [id, b] : *table) {
    if (b.Domain != task.Domain || (!task.BindingID.empty() && b.ID != task.BindingID)) continue;
    if (found) return refused(task, kMultipleServiceBindings);
    found = b;
  }
  if (!found) {
    auto site = autoIISBindingFunc(task.Domain, task.BindingID);
    if (!site) return refused(task, site.error().text());
    if (!*site) return std::nullopt;
    found = std::move(**site);
  }
  if (task.BindingID.empty() && hasNginxTarget(task.Domain))
    return refused(task, kMultipleLocalServices);
  return *found;
}

std::string withChain(const std::string& crt, const std::string& ic) {
  if (ic.empty() || crt.find(util::trimSpace(ic)) != std::string::npos) return crt;
  return crt + "\n" + ic;
}

// Fetch, check and deployment; returns the served fingerprint.
Result<std::string> deployService(const std::string& apiURL, const std::string& keyId,
                                  const std::string& keySecret, const PendingTask& task,
                                  const ServiceBinding& b) {
  auto fetched = fetchDeployCertificateFunc(apiURL, keyId, keySecret, task.TaskId);
  if (!fetched) return fail(fetched.error());
  if (auto st = validateTaskCertificate(task, fetched->Crt, fetched->Key, fetched->IC); !st)
    return fail(st.error());
  const std::string chain = withChain(fetched->Crt, fetched->IC);
  if (b.Mode == kServiceModeIIS) return deployIISServiceFunc(chain, fetched->Key, task.Redirect, b);

  db::Certificate record;
  record.Domain = b.Domain;
  record.CertPath = b.CertPath;
  record.KeyPath = b.KeyPath;
  record.CertSource = "mirvo";
  record.PublicKey = chain;
  record.PrivateKey = fetched->Key;
  return deployPemServiceFunc(b, record);
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::now().time_since_epoch())
      .count();
}

}  // namespace

bool handleServiceTask(const std::string& apiURL, const std::string& keyId,
                       const std::string& keySecret, const PendingTask& task) {
  auto claim = claimTask(task);
  if (!claim) return false;
  if (const auto* refusal = std::get_if<DeployResultRequest>(&*claim)) {
    reportOutcome(apiURL, keyId, keySecret, *refusal);
    return true;
  }
  const auto& binding = std::get<ServiceBinding>(*claim);

  // Held until the outcome is delivered, so the next service deployment
  // never overtakes this one's report.
  std::lock_guard lock(deployLock());
  if (taskStopRequested()) {
    logLeftForLater(task.TaskId);
    return true;
  }
  auto seen = deployService(apiURL, keyId, keySecret, task, binding);
  DeployResultRequest result;
  if (seen) {
    result.TaskId = task.TaskId;
    result.Status = "success";
    result.Fingerprint = *seen;
    result.VerifiedAt = unixMillis();
  } else {
    result = failedOutcome(task.TaskId, reason::kServiceDeployFailed, seen.error().text());
  }
  reportOutcome(apiURL, keyId, keySecret, result);
  return true;
}

}  // namespace korvane::agent
