// The pfSense target: what the task road, the heartbeat and local discovery
// need from the pfSense library. Its installer fills the set at start-up;
// every default answers "nothing here": no task is claimed (the road goes
// on), no device is reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "agent/deploy_errors.h"
#include "agent/deploy_target.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::agent {

// A device certificate that receives a certificate-list domain's files: its
// device, refid and the device's HAProxy reload flag.
struct PfSenseListTarget {
  std::string Device, RefID;
  bool HAProxyReload = true;
};

// Where a deployment keeps the reload state of (device, refid).
class ReloadStateStore {
 public:
  virtual ~ReloadStateStore() = default;
  // "" when absent.
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Save(const std::string& key, const std::string& value) = 0;
};

struct PfSenseOperations {
  // The task road's first claim, outside every lock: a device certificate
  // named by the task's binding id.
  platform::Hook<TaskClaim(const activation::PendingTask& task)> claimPfSenseTaskFunc{
      [](const activation::PendingTask&) -> TaskClaim { return NotMine{}; }};
  // Heartbeat: the device entries and the service reports (after IIS's).
  platform::Hook<std::vector<activation::DomainEntry>()> pfsenseDomainEntriesFunc{
      [] { return std::vector<activation::DomainEntry>{}; }};
  platform::Hook<std::vector<activation::ServiceReport>()> pfsenseServicesFunc{
      [] { return std::vector<activation::ServiceReport>{}; }};
  // The inventory refresh of each local discovery pass, after IIS's.
  platform::Hook<void()> runPfSenseDiscoveryFunc{[] {}};
  // The certificate list's extra targets: the domain's target lines, and one
  // deployment to a target (none on success; else the failure with its
  // reason code).
  platform::Hook<Result<std::vector<PfSenseListTarget>>(const std::string& domain)>
      loadListTargetsFunc{[](const std::string&) -> Result<std::vector<PfSenseListTarget>> {
        return std::vector<PfSenseListTarget>{};
      }};
  platform::Hook<std::optional<TargetFailure>(const PfSenseListTarget& target,
                                              const std::string& cert, const std::string& key,
                                              ReloadStateStore& store)>
      deployListTargetFunc{[](const PfSenseListTarget& t, const std::string&, const std::string&,
                              ReloadStateStore&) -> std::optional<TargetFailure> {
        return TargetFailure{"pfsense", t.Device, t.RefID, "pfsense_unknown",
                             Error("pfSense deployment is not available in this build")};
      }};
};

PfSenseOperations& pfsenseOps();

}  // namespace korvane::agent
