/*
 * Takes a deployment task to its reported outcome, leaving what differs between kinds of target to
 * the DeployTarget it is given. HandleDeployTask settles repeated and unusable tasks, then offers
 * the rest to one claim after another through runClaim. For a claimed target, runTarget manages
 * the lock and the delivery, and deployUnderLock does the work in between. An empty outcome means
 * a stop ended the work: nothing is reported.
 */
#include "agent/task_road.h"

#include <mutex>
#include <optional>

#include "activation/client.h"
#include "agent/deploy_errors.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "db/database.h"
#include "db/store.h"
#include "platform/cancel.h"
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
      // The database is opened before each look-up, and a failure to open is returned as an error
      // of its own, not as a missing record.
      if (auto opened = db::InitDatabase(); !opened) return fail(opened.error());
      return db::GetCertificateWrapper(domain);
    }};

namespace {

constexpr const char* kNoPinnedFingerprint =
    "task has no fixed certificate fingerprint; upgrade the server and requeue deployment";

// Checked against name, the name the target's certificate must carry.
Result<util::X509Ptr> checkTaskCertificate(const PendingTask& task, const std::string& name,
                                           const std::string& crt, const std::string& key,
                                           const std::string& ic) {
  // Repeated here because validateTaskCertificate can be called without passing through
  // HandleDeployTask.
  if (!validTaskFingerprint(task.ExpectedFingerprint))
    return fail("task has no fixed certificate fingerprint");
  // The intermediate is checked as well, because withChain later joins it to the certificate that
  // gets deployed.
  for (const auto* pem : {&crt, &ic})
    if (auto only = util::onlyCertificateBlocks(*pem); !only) return fail(only.error());
  auto leaf = util::validateDeployCertificate(name, crt, key);
  if (!leaf) return fail(leaf.error());
  // The name and key can be right while the certificate is another issue than the one the task was
  // made for; only the fingerprint tells them apart.
  if (util::certificateFingerprint(leaf->get()) != task.ExpectedFingerprint)
    return fail("downloaded certificate does not match the pinned task version");
  return leaf;
}

// The certificate's download, ended by the pool's stop like a result send.
Result<activation::DeployCertificate> fetchUntilStop(const activation::Credentials& creds,
                                                     int64_t taskId) {
  platform::ScopedThreadStop stop(taskStopToken());
  return fetchDeployCertificateFunc(creds, taskId);
}

// Under the target's lock: the stop check, the settings check, the fetch,
// the certificate check and the deployment. None: left for later.
std::optional<DeployResultRequest> deployUnderLock(const activation::Credentials& creds,
                                                   const PendingTask& task,
                                                   DeployTarget& target) {
  // A stop came while this task waited its turn: nothing has changed yet,
  // and without an outcome the server hands the task out again.
  if (taskStopRequested()) {
    logLeftForLater(task.TaskId);
    return std::nullopt;
  }
  // The target chooses the reason code and text for each step; the status is "failed" for all of
  // them.
  auto failed = [&](TaskStep step, const Error& cause) {
    TaskFailure f = target.failure(step, cause);
    return taskOutcome(task.TaskId, "failed", std::move(f.reasonCode), std::move(f.message));
  };
  // Done before the fetch, so settings that fail the check cost no download.
  if (auto ok = target.check(); !ok) return failed(TaskStep::Check, ok.error());
  auto fetched = fetchUntilStop(creds, task.TaskId);
  // A download the stop ended says nothing of the task, and nothing has
  // changed yet: the server hands it out again.
  if (!fetched && taskStopRequested()) {
    logLeftForLater(task.TaskId);
    return std::nullopt;
  }
  if (!fetched) return failed(TaskStep::Fetch, fetched.error());
  // The name comes from the target and need not be the task's domain, unlike in
  // validateTaskCertificate.
  auto leaf = checkTaskCertificate(task, target.certificateName(task), fetched->Crt, fetched->Key,
                                   fetched->IC);
  if (!leaf) return failed(TaskStep::Certificate, leaf.error());

  // The last member is a pointer borrowed from leaf, which stays alive until this function
  // returns. A target must not keep it beyond deploy.
  CheckedCertificate cert{fetched->Crt, fetched->Key, fetched->IC,
                          withChain(fetched->Crt, fetched->IC, target.chainJoin()), leaf->get()};
  auto seen = target.deploy(cert);
  // A stop alone does not excuse a failed deployment: the target must also recognise the error as
  // the stop's doing. Otherwise the failure is reported. A deployment that succeeded is reported
  // even if a stop has come.
  if (!seen && taskStopRequested() && target.endedByStop(seen.error())) return std::nullopt;
  if (!seen) return failed(TaskStep::Deploy, seen.error());
  DeployResultRequest done = taskOutcome(task.TaskId, "success", "");
  // The fingerprint reported is the one deploy returned, not the one the task expected.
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

// For crt "A\n" and ic "B\n", Plain gives "A\n\nB\n" and TrimmedEnd gives "A\nB\n". The
// containment test compares text, so the same intermediate with other line breaks is appended
// again. An ic that trims to nothing is found at position 0, and crt comes back unchanged.
std::string withChain(const std::string& crt, const std::string& ic, ChainJoin join) {
  if (ic.empty() || crt.find(util::trimSpace(ic)) != std::string::npos) return crt;
  std::string out = crt;
  if (join == ChainJoin::TrimmedEnd)
    while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n" + ic;
}

std::optional<DeployResultRequest> runTarget(const activation::Credentials& creds,
                                             const PendingTask& task, DeployTarget& target,
                                             const OutcomeSink& deliver) {
  // policy.lock is dereferenced at once, so each target has to supply a lock that outlives this
  // call.
  const LockPolicy policy = target.lockPolicy();
  std::unique_lock lock(*policy.lock);
  auto outcome = deployUnderLock(creds, task, target);
  if (!outcome) return std::nullopt;
  // Unless the policy asks otherwise, the lock is released first, so a slow report does not hold
  // up other work waiting for it.
  if (!policy.heldUntilReported) lock.unlock();
  deliver(*outcome);
  return outcome;
}

// The claim is taken by value, so its shared pointer keeps the target alive until afterSuccess has
// returned.
bool runClaim(const activation::Credentials& creds, const PendingTask& task, TaskClaim claim) {
  if (std::holds_alternative<NotMine>(claim)) return false;
  if (const auto* refusal = std::get_if<DeployResultRequest>(&claim)) {
    reportOutcome(creds, *refusal);
    return true;
  }
  DeployTarget& target = *std::get<std::shared_ptr<DeployTarget>>(claim);
  auto outcome = runTarget(creds, task, target,
                           [&](const DeployResultRequest& r) { reportOutcome(creds, r); });
  // Runs after the report and with the target's lock already released, so a follow-up that needs
  // the lock has to take it itself.
  if (outcome && outcome->Status == "success") target.afterSuccess();
  return true;
}

void HandleDeployTask(const activation::Credentials& creds, const PendingTask& task) {
  // A stored outcome means the task was already carried out. It is reported again and nothing is
  // deployed a second time.
  if (auto stored = readDeployReceipt(creds.apiURL, creds.keyId, task.TaskId)) {
    reportOutcome(creds, *stored);
    return;
  }
  if (!validTaskFingerprint(task.ExpectedFingerprint)) {
    reportOutcome(creds, taskOutcome(task.TaskId, "failed", reason::kCertificateInvalid,
                                     kNoPinnedFingerprint));
    return;
  }
  // pfSense first and outside every lock; the nginx claim always claims.
  if (runClaim(creds, task, pfsenseOps().claimPfSenseTaskFunc(task))) return;
  // Each claim function is called only after the one before it did not claim the task, so a
  // service binding is considered before nginx.
  if (runClaim(creds, task, serviceOps().claimServiceTaskFunc(task))) return;
  runClaim(creds, task, nginxOps().claimNginxTaskFunc(task));
}

// Accepts exactly 64 lower-case hex digits. Upper case is refused because the fingerprint is later
// compared as plain text, where "AB" and "ab" differ.
bool validTaskFingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Runs the same checks against the task's own domain and drops the parsed certificate, for callers
// that need only the verdict.
Status validateTaskCertificate(const PendingTask& task, const std::string& crt,
                               const std::string& key, const std::string& ic) {
  if (auto leaf = checkTaskCertificate(task, task.Domain, crt, key, ic); !leaf)
    return fail(leaf.error());
  return {};
}

}  // namespace korvane::agent
