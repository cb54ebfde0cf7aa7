// A device over its REST API: the inventory scan and the verified
// deployment with its reload state.
#pragma once

#include <string>

#include "pfsense/client.h"
#include "pfsense/inventory.h"

namespace korvane::pfsense {

// Where the reload state of (device, refid) is kept between deployments.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // "" when absent.
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Status Save(const std::string& key, const std::string& value) = 0;
};

std::string reloadStateKey(const std::string& device, const std::string& refid);

Result<Inventory> Discover(const Context& ctx, const Client& client);

// One certificate and key for one device certificate, over either transport.
struct DeployRequest {
  std::string device, refid;
  bool reload = true;  // apply HAProxy afterwards
  // The fingerprint the device certificate had when scanned ("": any); the
  // SSH side refuses to replace another.
  std::string expect;
  std::string crt, key;
};

struct Deployed {
  CertificatePayload readBack;
  bool changed = false;
  bool served = false;  // always false over REST
};
Result<Deployed> DeployVerified(const Context& ctx, const Client& client, StateStore& store,
                                const DeployRequest& req);

}  // namespace korvane::pfsense
