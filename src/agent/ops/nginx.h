// The nginx target: what the task road, the heartbeat, local discovery, the
// prepare queue and pairing need from the nginx library, which sits above
// the engine. nginx::installNginxOperations()
// fills the set at start-up; every default answers "nothing here", so a host
// without nginx ends tasks "skipped"/"no_local_config" and reports no site.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "agent/challenge_files.h"
#include "agent/nginx_task_target.h"
#include "agent/prepare.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

// One nginx instance: its binary, main configuration, prefix and local TLS
// address. JSON keys are the field names as written.
struct NginxSettings {
  std::string Binary, Config, Prefix, VerifyAddress;
};

// A locally authorised nginx binding as the task road sees it.
struct TaskNginxBinding {
  std::string ID, Domain, CertPath, KeyPath;
  bool Managed = false;
  // The binding's nginx settings pass the agent's checks.
  std::function<Status()> validate;
  // Deploys the record (certificate chain and key set) and returns the
  // fingerprint the live TLS check saw.
  std::function<Result<std::string>(const db::Certificate& record, bool redirect)> deploy;
};

// Where nginx serves HTTP-01 token files.
struct NginxChallengeDirs {
  std::map<std::string, std::string> byInstance;    // instance id -> challenge directory
  std::map<std::string, std::string> siteInstance;  // scanned site's binding id -> instance id

  // The challenge directory of a scanned site; empty when it has none.
  std::string forBinding(const std::string& bindingId) const;
};

// A domain's "nginx:" section.
struct DomainNginxSettings {
  NginxSettings settings;
  bool enabled = false;
};

struct NginxOperations {
  // The task road's last claim, engine code over the members below.
  platform::Hook<TaskClaim(const activation::PendingTask& task)> claimNginxTaskFunc{
      claimNginxTask};

  // The task's nginx binding: none when the domain has none and no binding
  // id was named; an error when a named binding does not exist or several
  // match.
  platform::Hook<Result<std::optional<TaskNginxBinding>>(const std::string& domain,
                                                         const std::string& bindingId)>
      resolveTaskNginxBindingFunc{
          [](const std::string& domain,
             const std::string& bindingId) -> Result<std::optional<TaskNginxBinding>> {
            if (bindingId.empty()) return std::nullopt;
            return fail("binding " + bindingId + " not found for " + domain);
          }};

  // The domain's "nginx:" section.
  platform::Hook<Result<DomainNginxSettings>(const std::string& domain)> nginxSettingsFunc{
      [](const std::string&) -> Result<DomainNginxSettings> { return DomainNginxSettings{}; }};

  // Deploys a certificate-list record to the domain's nginx; returns the
  // fingerprint the live TLS check saw.
  platform::Hook<Result<std::string>(const NginxSettings& settings, const db::Certificate& record)>
      deployNginxFunc{[](const NginxSettings&, const db::Certificate&) -> Result<std::string> {
        return fail("nginx deployment is not available on this host");
      }};

  // Heartbeat loop start: recovery of unfinished transactions.
  platform::Hook<void()> recoverNginxFunc{[] {}};

  // One heartbeat's nginx inputs: the domain entries and the stored service
  // reports of the installations.
  platform::Hook<std::vector<activation::DomainEntry>()> nginxDomainEntriesFunc{
      [] { return std::vector<activation::DomainEntry>{}; }};
  platform::Hook<std::vector<activation::ServiceReport>()> serviceReportsFunc{
      [] { return std::vector<activation::ServiceReport>{}; }};

  // HTTP-01 preparation of the queued ids that no other target owns; every
  // id gets a result.
  platform::Hook<prepareResults(const std::vector<std::string>& ids)> prepareNginxBindingsFunc{
      [](const std::vector<std::string>&) { return prepareResults{}; }};
  // After each batch, every target's results: nginx keeps one failure per
  // block in its registry (IIS blocks' too), which the domain reports read
  // back through prepareErrorsFunc.
  platform::Hook<void(const std::vector<std::string>& ids, const prepareResults& results)>
      recordPrepareErrorsFunc{[](const std::vector<std::string>&, const prepareResults&) {}};
  platform::Hook<std::map<std::string, prepareFailure>()> prepareErrorsFunc{
      [] { return std::map<std::string, prepareFailure>{}; }};

  // The challenge directories of the registered installations and scanned
  // sites; an error when the registry cannot be read.
  platform::Hook<Result<NginxChallengeDirs>()> nginxChallengeDirsFunc{
      []() -> Result<NginxChallengeDirs> { return NginxChallengeDirs{}; }};

  // The nginx binary found in the usual install locations; "" when none.
  platform::Hook<std::string()> detectNginxExecutableFunc{[] { return std::string(); }};

  // One nginx discovery pass: the first of each local discovery pass, and
  // the activate command's after pairing.
  platform::Hook<std::vector<activation::ServiceReport>()> runNginxAutoDiscoveryFunc{
      [] { return std::vector<activation::ServiceReport>{}; }};
};

// The process's set, made on first use and never destroyed, so a detached
// worker may still call it while the process ends.
NginxOperations& nginxOps();

}  // namespace korvane::agent
