#include "agent/task_road.h"

#include <openssl/asn1.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "activation/client.h"
#include "agent/deploy_errors.h"
#include "agent/locks.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "db/database.h"
#include "db/store.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/trim.h"

namespace korvane::agent {

using activation::DeployResultRequest;
using activation::PendingTask;

platform::Hook<Result<activation::DeployCertificate>(const activation::Credentials&, int64_t)>
    fetchDeployCertificateFunc{activation::FetchDeployCertificate};

platform::Hook<Result<db::Certificate>(const std::string&)> domainCertificateFunc{
    [](const std::string& domain) -> Result<db::Certificate> {
      if (auto opened = db::InitDatabase(); !opened) return fail(opened.error());
      return db::GetCertificateWrapper(domain);
    }};

namespace {

constexpr const char* kNoPinnedFingerprint =
    "task has no fixed certificate fingerprint; upgrade the server and requeue deployment";
constexpr const char* kLegacyDeployRefused =
    "task deployment requires a locally authorized Nginx, IIS or PEM binding; legacy "
    "domain/latest deployment is not supported";
constexpr const char* kStatusValid = "有效";

// The record the certificate goes into, and the binding that deploys it
// (none: the domain's own record, deployed through its "nginx:" section).
struct TaskTarget {
  db::Certificate record;
  std::optional<TaskNginxBinding> binding;
};

// Either the task's target or the outcome that ends the task without one.
std::expected<TaskTarget, DeployResultRequest> resolveTarget(const PendingTask& task) {
  auto binding = nginxOps().resolveTaskNginxBindingFunc(task.Domain, task.BindingID);
  if (!binding)
    return std::unexpected(
        taskOutcome(task.TaskId, "failed", reason::kBindingInvalid, binding.error().text()));
  TaskTarget target;
  if (*binding) {
    target.binding = std::move(**binding);
    target.record.Domain = target.binding->Domain;
    target.record.CertPath = target.binding->CertPath;
    target.record.KeyPath = target.binding->KeyPath;
    target.record.CertSource = "mirvo";
  } else {
    auto record = domainCertificateFunc(task.Domain);
    // Only a record that does not exist means "not configured here"; a store
    // that cannot be read is a failure the server must see as one.
    if (!record && !db::isMissingRecord(record.error()))
      return std::unexpected(failedOutcome(task.TaskId, record.error()));
    if (record) target.record = std::move(*record);
  }
  if (target.record.Domain.empty())
    return std::unexpected(taskOutcome(task.TaskId, "skipped", reason::kNoLocalConfig));
  return target;
}

Result<util::X509Ptr> checkTaskCertificate(const PendingTask& task, const std::string& crt,
                                           const std::string& key, const std::string& ic) {
  if (!validTaskFingerprint(task.ExpectedFingerprint))
    return fail("task has no fixed certificate fingerprint");
  for (const auto* pem : {&crt, &ic})
    if (auto only = util::onlyCertificateBlocks(*pem); !only) return fail(only.error());
  auto leaf = util::validateDeployCertificate(task.Domain, crt, key);
  if (!leaf) return fail(leaf.error());
  if (util::certificateFingerprint(leaf->get()) != task.ExpectedFingerprint)
    return fail("downloaded certificate does not match the pinned task version");
  return leaf;
}

int64_t unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// Writes the deployed certificate's dates back to the domain's record.
Status recordDeployment(db::Certificate record, const X509* leaf) {
  record.CreateTime = unixSeconds(X509_get0_notBefore(leaf));
  record.ExpireTime = unixSeconds(X509_get0_notAfter(leaf));
  record.Status = kStatusValid;
  if (auto ok = db::UpdateCertificateInDBWrapper(record); !ok)
    return fail(WriteError(Error::wrap("TLS deployed but inventory update failed", ok.error())));
  return {};
}

// A binding that cannot check its settings is not deployed unchecked.
Status checkBinding(const TaskNginxBinding& binding) {
  if (!binding.validate)
    return fail(NginxDeployError(reason::kNginxConfigFailed,
                                 Error("binding has no settings check")));
  if (auto ok = binding.validate(); !ok)
    return fail(NginxDeployError(reason::kNginxConfigFailed, ok.error()));
  return {};
}

Result<std::string> deployBinding(const TaskNginxBinding& binding, const db::Certificate& record,
                                  bool redirect) {
  if (!binding.deploy)
    return fail(NginxDeployError(reason::kBindingInvalid,
                                 Error("binding " + binding.ID + " cannot be deployed")));
  return binding.deploy(record, redirect);
}

// Settings check, fetch, certificate check and deployment; run under the
// deploy lock. Returns the fingerprint the live TLS check saw.
Result<std::string> deployTarget(const activation::Credentials& creds, const PendingTask& task,
                                 TaskTarget& target) {
  NginxSettings settings;
  if (target.binding) {
    if (auto ok = checkBinding(*target.binding); !ok) return fail(ok.error());
  } else {
    auto section = nginxOps().nginxSettingsFunc(task.Domain);
    if (!section) return fail(NginxDeployError(reason::kNginxConfigFailed, section.error()));
    if (!section->enabled)
      return fail(NginxDeployError(reason::kBindingInvalid, Error(kLegacyDeployRefused)));
    settings = section->settings;
  }

  auto fetched = fetchDeployCertificateFunc(creds, task.TaskId);
  if (!fetched) return fail(FetchError(fetched.error()));
  auto leaf = checkTaskCertificate(task, fetched->Crt, fetched->Key, fetched->IC);
  if (!leaf) return fail(NginxDeployError(reason::kCertificateInvalid, leaf.error()));

  db::Certificate& record = target.record;
  record.PublicKey = withChain(fetched->Crt, fetched->IC);
  record.PrivateKey = fetched->Key;
  if (target.binding) return deployBinding(*target.binding, record, task.Redirect);

  auto seen = nginxOps().deployNginxFunc(settings, record);
  if (!seen) return seen;
  if (auto ok = recordDeployment(record, leaf->get()); !ok) return fail(ok.error());
  return seen;
}

// The task's outcome, or none when a pfSense or service road owned the task
// and reported it itself.
std::optional<DeployResultRequest> runTask(const activation::Credentials& creds,
                                           const PendingTask& task) {
  if (!validTaskFingerprint(task.ExpectedFingerprint))
    return taskOutcome(task.TaskId, "failed", reason::kCertificateInvalid, kNoPinnedFingerprint);
  if (pfsenseOps().handlePfSenseTaskFunc(creds, task)) return std::nullopt;
  if (serviceOps().handleServiceTaskFunc(creds, task)) return std::nullopt;

  auto target = resolveTarget(task);
  if (!target) return target.error();

  std::optional<Result<std::string>> deployed;
  {
    std::lock_guard lock(deployLock());
    // A stop came while this task waited its turn: nothing has changed yet,
    // and without an outcome the server hands the task out again.
    if (taskStopRequested()) {
      logLeftForLater(task.TaskId);
      return std::nullopt;
    }
    deployed = deployTarget(creds, task, *target);
  }
  const Result<std::string>& seen = *deployed;
  if (!seen) return failedOutcome(task.TaskId, seen.error());

  DeployResultRequest done = taskOutcome(task.TaskId, "success", "");
  done.Fingerprint = *seen;
  done.VerifiedAt = platform::unixMillisNow();
  return done;
}

}  // namespace

DeployResultRequest taskOutcome(int64_t taskId, std::string status, std::string reasonCode,
                                std::string message) {
  DeployResultRequest r;
  r.TaskId = taskId;
  r.Status = std::move(status);
  r.ReasonCode = std::move(reasonCode);
  r.ErrorMessage = std::move(message);
  return r;
}

DeployResultRequest failedOutcome(int64_t taskId, const Error& e) {
  return taskOutcome(taskId, "failed", reasonCodeFor(e), e.text());
}

std::string withChain(const std::string& crt, const std::string& ic) {
  if (ic.empty() || crt.find(util::trimSpace(ic)) != std::string::npos) return crt;
  return crt + "\n" + ic;
}

void HandleDeployTask(const activation::Credentials& creds, const PendingTask& task) {
  if (auto stored = readDeployReceipt(creds.apiURL, creds.keyId, task.TaskId)) {
    reportOutcome(creds, *stored);
    return;
  }
  if (auto result = runTask(creds, task)) reportOutcome(creds, *result);
}

bool validTaskFingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status validateTaskCertificate(const PendingTask& task, const std::string& crt,
                               const std::string& key, const std::string& ic) {
  if (auto leaf = checkTaskCertificate(task, crt, key, ic); !leaf) return fail(leaf.error());
  return {};
}

}  // namespace korvane::agent
