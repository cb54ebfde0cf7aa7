// The pfSense target: what the task road, the heartbeat and local discovery
// need from the pfSense library. Its installer fills the set at start-up;
// every default answers "nothing here": no task is claimed (the road goes
// on), no device is reported.
#pragma once

#include <string>
#include <vector>

#include "activation/records.h"
#include "platform/hook.h"

namespace korvane::agent {

struct PfSenseOperations {
  // True when a pfSense device owned the task and its outcome was reported.
  // Runs before every other road and outside the deploy lock.
  platform::Hook<bool(const activation::Credentials& creds, const activation::PendingTask& task)>
      handlePfSenseTaskFunc{
          [](const activation::Credentials&, const activation::PendingTask&) { return false; }};
  // Heartbeat: the device entries and the service reports (after IIS's).
  platform::Hook<std::vector<activation::DomainEntry>()> pfsenseDomainEntriesFunc{
      [] { return std::vector<activation::DomainEntry>{}; }};
  platform::Hook<std::vector<activation::ServiceReport>()> pfsenseServicesFunc{
      [] { return std::vector<activation::ServiceReport>{}; }};
  // The inventory refresh of each local discovery pass, after IIS's.
  platform::Hook<void()> runPfSenseDiscoveryFunc{[] {}};
};

PfSenseOperations& pfsenseOps();

}  // namespace korvane::agent
