/*
 * Defines the hooks through which service deployments reach the PEM and IIS handling, with the
 * defaults for a host that has neither. Checks, deployments and recoveries of a single binding
 * fail with a fixed text, while the automatic IIS look-up and the journal recovery pass quietly.
 */
#include "agent/service_bindings_hooks.h"

#include "platform/env.h"

namespace korvane::agent {
namespace {

constexpr const char* kNoPem = "PEM service deployment is not available on this host";
constexpr const char* kNoIIS = "IIS is not available on this host";

}  // namespace

platform::Hook<Status(const NginxSettings&)> validatePemSettingsFunc{
    [](const NginxSettings&) -> Status { return fail(kNoPem); }};
platform::Hook<Result<std::string>(const ServiceBinding&, const db::Certificate&)>
    deployPemServiceFunc{[](const ServiceBinding&, const db::Certificate&) -> Result<std::string> {
      return fail(kNoPem);
    }};
platform::Hook<Status(const ServiceBinding&)> recoverPemServiceFunc{
    [](const ServiceBinding&) -> Status { return fail(kNoPem); }};

// Empty rather than an error: the claim code turns an error from this look-up into a reported
// refusal, whereas nullopt leaves the task to the nginx road.
platform::Hook<Result<std::optional<ServiceBinding>>(const std::string&, const std::string&)>
    autoIISBindingFunc{
        [](const std::string&, const std::string&) -> Result<std::optional<ServiceBinding>> {
          return std::nullopt;
        }};
platform::Hook<Status(const ServiceBinding&)> validateIISBindingFunc{
    [](const ServiceBinding&) -> Status { return fail(kNoIIS); }};
platform::Hook<Result<std::string>(const std::string&, const std::string&, bool,
                                   const ServiceBinding&)>
    deployIISServiceFunc{[](const std::string&, const std::string&, bool,
                            const ServiceBinding&) -> Result<std::string> { return fail(kNoIIS); }};
// Returns nothing, so a caller cannot learn of a failure from it.
platform::Hook<void(const ServiceBindingTable&)> recoverAutoIISJournalsFunc{
    [](const ServiceBindingTable&) {}};
platform::Hook<Status(const ServiceBinding&)> recoverIISServiceFunc{
    [](const ServiceBinding&) -> Status { return fail(kNoIIS); }};

// Builds the path only; it neither creates the file nor looks for it.
std::string iisJournalLockPath(const std::string& bindingId) {
  return platform::joinPath(platform::joinPath("config", "iis-transactions"),
                            bindingId + ".json.lock");
}

}  // namespace korvane::agent
