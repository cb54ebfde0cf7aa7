// What the task road and the heartbeat need from the nginx, IIS, pfSense and
// service subsystems, which sit above the engine. Each is a replaceable
// operation whose default claims nothing, so a host without those subsystems
// answers tasks with no_local_config or binding_invalid and reports nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"
#include "platform/cancel.h"

namespace korvane::agent {

// One nginx instance: its binary, main configuration, prefix and local TLS
// address. JSON keys are the field names as written.
struct NginxSettings {
  std::string Binary, Config, Prefix, VerifyAddress;
};

// A locally authorised nginx binding as the task road sees it. The nginx
// subsystem fills the operations.
struct TaskNginxBinding {
  std::string ID, Domain, CertPath, KeyPath;
  bool Managed = false;
  // The binding's nginx settings pass the agent's checks.
  std::function<Status()> validate;
  // Deploys the record (certificate chain and key set) and returns the
  // fingerprint the live TLS check saw.
  std::function<Result<std::string>(const db::Certificate& record, bool redirect)> deploy;
};


// True when the subsystem owned the task and has reported its outcome.
extern platform::Hook<bool(const std::string& apiURL, const std::string& keyId,
                           const std::string& keySecret, const activation::PendingTask& task)>
    handlePfSenseTaskFunc;
extern platform::Hook<bool(const std::string& apiURL, const std::string& keyId,
                           const std::string& keySecret, const activation::PendingTask& task)>
    handleServiceTaskFunc;

// The task's nginx binding: none when the domain has none and no binding id
// was named; an error when a named binding does not exist or several match.
extern platform::Hook<Result<std::optional<TaskNginxBinding>>(const std::string& domain,
                                                              const std::string& bindingId)>
    resolveTaskNginxBindingFunc;

struct DomainNginxSettings {
  NginxSettings settings;
  bool enabled = false;
};
// The domain's "nginx:" section.
extern platform::Hook<Result<DomainNginxSettings>(const std::string& domain)> nginxSettingsFunc;
// Deploys a certificate-list record to the domain's nginx; returns the
// fingerprint the live TLS check saw.
extern platform::Hook<Result<std::string>(const NginxSettings& settings,
                                          const db::Certificate& record)>
    deployNginxFunc;

// Heartbeat loop start: recovery of unfinished transactions, then the first
// discovery pass (synchronous) and the discovery worker.
extern platform::Hook<void()> recoverNginxFunc;
extern platform::Hook<void()> recoverServicesFunc;
extern platform::Hook<void(platform::CancelToken)> startDiscoveryFunc;

// One heartbeat's inputs from the subsystems.
extern platform::Hook<std::vector<activation::DomainEntry>()> nginxDomainEntriesFunc;
extern platform::Hook<std::vector<activation::DomainEntry>()> serviceDomainEntriesFunc;
extern platform::Hook<std::vector<activation::DomainEntry>()> iisDomainEntriesFunc;
extern platform::Hook<std::vector<activation::DomainEntry>()> pfsenseDomainEntriesFunc;
extern platform::Hook<std::vector<activation::ServiceReport>()> serviceReportsFunc;
extern platform::Hook<std::vector<std::string>()> publishedChallengesFunc;
// Queues the reply's prepare items and publishes and prunes its challenges.
extern platform::Hook<void(const activation::HeartbeatResponseData& reply)> handleHeartbeatReplyFunc;

}  // namespace korvane::agent
