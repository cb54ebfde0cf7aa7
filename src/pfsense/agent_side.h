// Where the devices meet the agent's loops: the discovery pass, the
// heartbeat's service reports and domain entries, and the pfSense task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "pfsense/inventory.h"

namespace korvane::pfsense {

// One pass over every device section, pruning devices whose section is gone.
void RunPfSenseDiscovery();
// A fresh scan of one device (after a successful task); failures stay silent.
void refreshPfSense(const std::string& name);

std::vector<activation::ServiceReport> pfsenseServices();
std::vector<activation::DomainEntry> collectPfSenseEntries();

struct PfSenseBinding {
  std::string device;
  CertInfo cert;
};
std::optional<PfSenseBinding> findPfSenseBinding(const std::string& bindingId);

// The task's outcome, before it is reported; none when a stop of the loop
// ended it first (the server hands the task out again).
std::optional<activation::DeployResultRequest> runPfSenseTask(
    const activation::Credentials& creds, const activation::PendingTask& task,
    const PfSenseBinding& binding);
// True when a device certificate owns the task; its outcome is then reported.
bool handlePfSenseTask(const activation::Credentials& creds, const activation::PendingTask& task);

}  // namespace korvane::pfsense
