/*
 * Defines the hooks with the defaults that hold until a subsystem replaces them. Most defaults
 * claim no task, list nothing or do nothing. The service task handler and the two challenge hooks
 * start with working functions instead.
 */
#include "agent/nginx_hooks.h"

#include "agent/challenge_files.h"
#include "agent/service_bindings.h"

namespace korvane::agent {

using activation::DomainEntry;
using activation::PendingTask;

namespace {

// False means unclaimed and no outcome reported, so the caller still has to deal with the task.
bool ownsNothing(const std::string&, const std::string&, const std::string&, const PendingTask&) {
  return false;
}

std::vector<DomainEntry> noDomains() { return {}; }

}  // namespace

platform::Hook<bool(const std::string&, const std::string&, const std::string&,
                    const PendingTask&)>
    handlePfSenseTaskFunc{ownsNothing};
platform::Hook<bool(const std::string&, const std::string&, const std::string&,
                    const PendingTask&)>
    handleServiceTaskFunc{handleServiceTask};

platform::Hook<Result<std::optional<TaskNginxBinding>>(const std::string&, const std::string&)>
    resolveTaskNginxBindingFunc{
        [](const std::string& domain,
           const std::string& bindingId) -> Result<std::optional<TaskNginxBinding>> {
          // Naming no binding is an ordinary case and succeeds with none. A named one must fail,
          // or the task would go on as if it had asked for none.
          if (bindingId.empty()) return std::nullopt;
          return fail("binding " + bindingId + " not found for " + domain);
        }};

// Succeeds with default settings, whose enabled flag is false: a domain without nginx is not an
// error.
platform::Hook<Result<DomainNginxSettings>(const std::string&)> nginxSettingsFunc{
    [](const std::string&) -> Result<DomainNginxSettings> { return DomainNginxSettings{}; }};

platform::Hook<Result<std::string>(const NginxSettings&, const db::Certificate&)> deployNginxFunc{
    [](const NginxSettings&, const db::Certificate&) -> Result<std::string> {
      // An error rather than an empty fingerprint, so that the caller cannot take the call for a
      // finished deployment.
      return fail("nginx deployment is not available on this host");
    }};

// Empty functions, so these can be called without first asking whether a subsystem is present.
platform::Hook<void()> recoverNginxFunc{[] {}};
platform::Hook<void()> recoverServicesFunc{[] {}};
platform::Hook<void(platform::CancelToken)> startDiscoveryFunc{[](platform::CancelToken) {}};

platform::Hook<std::vector<DomainEntry>()> nginxDomainEntriesFunc{noDomains};
platform::Hook<std::vector<DomainEntry>()> serviceDomainEntriesFunc{noDomains};
platform::Hook<std::vector<DomainEntry>()> iisDomainEntriesFunc{noDomains};
platform::Hook<std::vector<DomainEntry>()> pfsenseDomainEntriesFunc{noDomains};
platform::Hook<std::vector<activation::ServiceReport>()> serviceReportsFunc{
    [] { return std::vector<activation::ServiceReport>{}; }};
platform::Hook<std::vector<std::string>()> publishedChallengesFunc{PublishedChallenges};
// Until a preparation queue takes the reply, it only publishes the challenges.
platform::Hook<void(const activation::HeartbeatResponseData&)> handleHeartbeatReplyFunc{
    [](const activation::HeartbeatResponseData& reply) { SyncChallenges(reply.Challenges); }};

}  // namespace korvane::agent
