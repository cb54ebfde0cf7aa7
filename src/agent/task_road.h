// The road of one deployment task: from the heartbeat reply's task to one
// stored and sent outcome. The fingerprint check, then the claims (pfSense,
// service bindings, nginx), then for the claimed target: its lock, the stop
// check, its settings check, the fetch, the certificate check, the chain,
// its deployment, the outcome, the report and its follow-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "activation/records.h"
#include "agent/deploy_target.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

extern platform::Hook<Result<activation::DeployCertificate>(const activation::Credentials& creds,
                                                            int64_t taskId)>
    fetchDeployCertificateFunc;
// The domain's certificate-list record. A record that does not exist is
// reported as such (db::isMissingRecord); any other error is a failure.
extern platform::Hook<Result<db::Certificate>(const std::string& domain)> domainCertificateFunc;

void HandleDeployTask(const activation::Credentials& creds, const activation::PendingTask& task);

// The outcome a task ends with, and "failed" with an error's reason code and text.
activation::DeployResultRequest taskOutcome(int64_t taskId, std::string status,
                                            std::string reasonCode, std::string message = {});
activation::DeployResultRequest failedOutcome(int64_t taskId, const Error& e);

// The certificate followed by the intermediate, unless it already holds it.
std::string withChain(const std::string& crt, const std::string& ic,
                      ChainJoin join = ChainJoin::Plain);

// The road of a claimed target from its lock to its outcome, which goes to
// deliver (under the lock when the target holds it until reported). None:
// a stop left the task for later.
using OutcomeSink = std::function<void(const activation::DeployResultRequest&)>;
std::optional<activation::DeployResultRequest> runTarget(const activation::Credentials& creds,
                                                         const activation::PendingTask& task,
                                                         DeployTarget& target,
                                                         const OutcomeSink& deliver);
// A claim to its end: a refusal is reported; a target runs its road, its
// outcome is reported and a success followed up. False: not claimed.
bool runClaim(const activation::Credentials& creds, const activation::PendingTask& task,
              TaskClaim claim);

bool validTaskFingerprint(const std::string& text);
Status validateTaskCertificate(const activation::PendingTask& task, const std::string& crt,
                               const std::string& key, const std::string& ic);

}  // namespace korvane::agent
