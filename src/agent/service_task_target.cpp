#include <optional>

#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "agent/service_bindings.h"
#include "agent/task_road.h"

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

// An enabled (or unreadable) "nginx:" section, or an nginx binding of the
// domain (or a registry that cannot tell).
bool hasNginxTarget(const std::string& domain) {
  auto section = nginxOps().nginxSettingsFunc(domain);
  if (!section || section->enabled) return true;
  auto binding = nginxOps().resolveTaskNginxBindingFunc(domain, "");
  return !binding || binding->has_value();
}

// A registered service: every failure is "service_deploy_failed" with its
// cause's text, and the deploy lock is held until the outcome is reported,
// so the next service deployment never overtakes this one's report.
class ServiceTarget : public DeployTarget {
 public:
  explicit ServiceTarget(ServiceBinding b) : binding_(std::move(b)) {}
  LockPolicy lockPolicy() const override { return {&deployLock(), true}; }
  TaskFailure failure(TaskStep, const Error& cause) const override {
    return {reason::kServiceDeployFailed, cause.text()};
  }

 protected:
  ServiceBinding binding_;
};

// A PEM service: its journalled transaction over the binding's files.
class PemTarget final : public ServiceTarget {
 public:
  using ServiceTarget::ServiceTarget;
  Result<std::string> deploy(const CheckedCertificate& cert) override {
    db::Certificate record;
    record.Domain = binding_.Domain;
    record.CertPath = binding_.CertPath;
    record.KeyPath = binding_.KeyPath;
    record.CertSource = "mirvo";
    record.PublicKey = cert.chain;
    record.PrivateKey = cert.key;
    return serviceOps().deployPemServiceFunc(binding_, record);
  }
};

// An IIS binding, registered or a site taken automatically.
class IISTarget final : public ServiceTarget {
 public:
  IISTarget(ServiceBinding b, bool redirect) : ServiceTarget(std::move(b)), redirect_(redirect) {}
  Result<std::string> deploy(const CheckedCertificate& cert) override {
    return iisOps().deployIISServiceFunc(cert.chain, cert.key, redirect_, binding_);
  }

 private:
  bool redirect_;
};

}  // namespace

TaskClaim claimServiceTask(const PendingTask& task) {
  auto table = loadServiceBindings();
  if (!table) return NotMine{};
  std::optional<ServiceBinding> found;
  for (const auto& [id, b] : *table) {
    if (b.Domain != task.Domain || (!task.BindingID.empty() && b.ID != task.BindingID)) continue;
    if (found) return refused(task, kMultipleServiceBindings);
    found = b;
  }
  if (!found) {
    auto site = iisOps().autoIISBindingFunc(task.Domain, task.BindingID);
    if (!site) return refused(task, site.error().text());
    if (!*site) return NotMine{};
    found = std::move(**site);
  }
  if (task.BindingID.empty() && hasNginxTarget(task.Domain))
    return refused(task, kMultipleLocalServices);
  if (found->Mode == kServiceModeIIS)
    return std::make_shared<IISTarget>(std::move(*found), task.Redirect);
  return std::make_shared<PemTarget>(std::move(*found));
}

}  // namespace korvane::agent
