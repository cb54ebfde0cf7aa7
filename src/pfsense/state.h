// The agent's record of every configured device ("config/pfsense-state.json")
// and the reload states of the task deployments
// ("config/pfsense-deploy-state.json").
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pfsense/inventory.h"
#include "pfsense/rest.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::pfsense {

struct PfSenseDevice {
  std::string ScannedAt;  // RFC 3339, fractional seconds, local offset
  std::string Error;
  bool InsecureTLS = false;
  Inventory Inv;
};
using Devices = std::map<std::string, PfSenseDevice>;

std::string pfsenseStatePath();
std::string pfsenseDeployStatePath();

// A missing file is an empty map; one that cannot be read or parsed an
// error. A device record that does not parse is left out; every record is
// bounded as boundInventory says.
Result<Devices> readPfSenseState();
// Read, change, write; under the state lock. A file that cannot be read is
// left as it is (the error is returned); one that does not parse starts
// empty.
Status updatePfSenseState(const std::function<void(Devices&)>& change);

// The reload-state store of the task deployments.
StateStore& pfsenseDeployStore();

// "2026-12-17T10:11:12.345678901+08:00" with trailing zeros of the fraction
// dropped.
std::string rfc3339Local(platform::TimePoint t);

// Identifiers of one device certificate in the heartbeat.
std::string pfsenseBindingID(const std::string& device, const std::string& refid);
std::string pfsenseBlockID(const std::string& device, const std::string& refid);

}  // namespace korvane::pfsense
