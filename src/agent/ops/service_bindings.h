// The service-bindings target: locally registered PEM services and IIS
// bindings. The engine's own operations (the task claim, the domain entries,
// start-up recovery) default to engine code, so registered services stay in
// reports and recovery whatever else is linked. The PEM transaction belongs
// to the pem library, which fills its four operations in
// pem::installPemOperations(); until then a PEM service is refused. IIS
// bindings go through the IIS set (agent/ops/iis.h).
#pragma once

#include <string>

#include "agent/recovered.h"
#include "agent/service_bindings.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

inline constexpr const char* kNoPemService = "PEM service deployment is not available on this host";

struct ServiceOperations {
  // The task road's claim after pfSense's: a PEM service or IIS binding.
  platform::Hook<TaskClaim(const activation::PendingTask& task)> claimServiceTaskFunc{
      claimServiceTask};
  // The heartbeat's service-binding entries.
  platform::Hook<std::vector<activation::DomainEntry>()> serviceDomainEntriesFunc{
      collectServiceBindings};
  // Heartbeat loop start, after nginx recovery.
  platform::Hook<void()> recoverServicesFunc{recoverServiceInstances};

  // PEM: the instance check of the settings, the journalled deployment of
  // a record (returns the served fingerprint) and the recovery of an
  // interrupted transaction.
  platform::Hook<Status(const PemSettings& settings)> validatePemSettingsFunc{
      [](const PemSettings&) -> Status { return fail(kNoPemService); }};
  platform::Hook<Result<std::string>(const ServiceBinding& b, const db::Certificate& record)>
      deployPemServiceFunc{
          [](const ServiceBinding&, const db::Certificate&) -> Result<std::string> {
            return fail(kNoPemService);
          }};
  platform::Hook<Result<Recovered>(const ServiceBinding& b)> recoverPemServiceFunc{
      [](const ServiceBinding&) -> Result<Recovered> { return fail(kNoPemService); }};
  // The lock an unfinished transaction of the service leaves; start-up
  // recovery looks for it. Empty: none to look for.
  platform::Hook<std::string(const ServiceBinding& b)> pemLockPathFunc{
      [](const ServiceBinding&) { return std::string(); }};
};

ServiceOperations& serviceOps();

}  // namespace korvane::agent
