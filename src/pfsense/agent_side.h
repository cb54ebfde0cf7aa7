// Where the devices meet the agent's loops: the discovery pass, the
// heartbeat's service reports and domain entries, and the pfSense task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activation/records.h"
#include "agent/deploy_target.h"
#include "pfsense/inventory.h"
#include "platform/hook.h"

namespace korvane::pfsense {

// One pass over every device section, pruning devices whose section is gone.
void RunPfSenseDiscovery();
// A fresh scan of one device (after a successful task); failures stay silent.
void refreshPfSense(const std::string& name);
// Starts one of the pass's helper threads, which ask devices beside the
// pass's own thread; throws as std::thread does when none can be made.
extern platform::Hook<std::thread(std::function<void()> work)> startInventoryHelperFunc;

std::vector<activation::ServiceReport> pfsenseServices();
std::vector<activation::DomainEntry> collectPfSenseEntries();

struct PfSenseBinding {
  std::string device;
  CertInfo cert;
};
std::optional<PfSenseBinding> findPfSenseBinding(const std::string& bindingId);

// The device certificate the task's binding id names, or the refusal of a
// section that is gone, a certificate not authorised here or a domain it
// does not carry; not mine for any other binding id.
agent::TaskClaim claimPfSenseTask(const activation::PendingTask& task);

}  // namespace korvane::pfsense
