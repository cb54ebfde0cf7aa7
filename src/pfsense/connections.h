// Adding, listing and removing pfSense connections, and the SSH material
// they need (the agent's key per connection, a device's host key, a pin
// already saved for an address).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pfsense/context.h"
#include "pfsense/inventory.h"
#include "pfsense/state.h"
#include "platform/error.h"

namespace korvane::pfsense {

struct PfSenseAddOptions {
  std::string name, url;
  bool insecureSkipVerify = false;
  bool noHAProxyReload = false;
  std::string ssh, hostKey, key;
  bool passwordAuth = false;
};

struct PfSenseAddResult {
  std::string name, url;
  bool updated = false;
  Inventory inventory;
};

struct PfSenseSummary {
  std::string Name, URL;
  bool VerifyTLS = true, HAProxyReload = true;
  std::string ConfigError;
  PfSenseDevice Device;
  std::set<std::string> Approved;
};

Result<PfSenseAddResult> AddPfSense(const Context& ctx, const std::string& apiKey,
                                    const PfSenseAddOptions& opts);
Result<PfSenseAddResult> AddPfSenseSSH(const Context& ctx, const PfSenseAddOptions& opts);
Result<PfSenseAddResult> AddPfSenseSSHPassword(const Context& ctx, const std::string& password,
                                               const PfSenseAddOptions& opts);

struct SSHKeyLine {
  std::string publicLine;
  bool generated = false;
};
Result<SSHKeyLine> EnsurePfSenseSSHKey(const std::string& name, bool rotate);
// "config/pfsense-<name>.key"
std::string PfSenseSSHKeyPath(const std::string& name);

struct ScannedHostKey {
  std::string fingerprint, keyType, address;
};
Result<ScannedHostKey> ScanPfSenseHostKey(const Context& ctx, const std::string& address);
// The pin saved for a normalised address; "" when no connection names it.
Result<std::string> SavedPfSenseHostKey(const std::string& address);

// Every connection with its device's record; fails when a connection exists
// and the state file cannot be read or parsed (the file is left as it is).
Result<std::vector<PfSenseSummary>> ListPfSense();
Status RemovePfSense(const std::string& name);

}  // namespace korvane::pfsense
