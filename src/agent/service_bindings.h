// Locally registered services of a domain: PEM services (certificate and key
// at fixed paths, a fixed check and reload command, a local TLS address) and
// exact IIS bindings. A registration is the local authorisation; the server
// can only trigger a deployment to it, never change what runs.
//
// "config/service-bindings.json" holds them, keyed by binding id, read and
// written under the state-files lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activation/records.h"
#include "agent/deploy_target.h"
#include "agent/local_command.h"
#include "agent/ops/nginx.h"
#include "agent/recovered.h"
#include "platform/error.h"

namespace korvane::agent {

inline constexpr const char* kServiceModePem = "pem";
inline constexpr const char* kServiceModeIIS = "iis";

struct ServiceBinding {
  std::string ID, Domain, Mode, VerifyAddress;
  std::string ConfigPath;  // PEM: the service's main configuration; IIS: "IIS/<site>"
  std::string CertPath, KeyPath;
  LocalCommand Check, Reload;
  std::string IISSite, IISIP;
  int64_t IISPort = 0;
  bool IISCreate = false;
  bool Auto = false;  // IIS: approved automatically, never stored
  bool operator==(const ServiceBinding&) const = default;
};

// binding id -> binding
using ServiceBindingTable = std::map<std::string, ServiceBinding>;

std::string serviceBindingsPath();

nlohmann::ordered_json toJson(const ServiceBinding& b);
Result<ServiceBinding> decodeServiceBinding(const nlohmann::ordered_json& j);

// A missing file is an empty table. Every binding id must follow the binding
// id rule and equal the id inside its record, since ids name journal files;
// a file that breaks this is refused whole and never rewritten. The caller
// holds the state-files lock.
Result<ServiceBindingTable> readServiceBindings();
// readServiceBindings under the state-files lock.
Result<ServiceBindingTable> loadServiceBindings();
// Adds or replaces the binding under its id.
Status saveServiceBinding(const ServiceBinding& b);

// A literal host name: no placeholder, wildcard, port, path or quoting.
bool localDomainValid(const std::string& domain);

// The first 32 characters of the digest of "pem", domain, configuration,
// certificate and key path, joined by zero bytes.
std::string pemBindingId(const ServiceBinding& b);
// The first 24 characters of the digest of mode, configuration path and IIS
// site, joined by zero bytes.
std::string serviceInstanceId(const ServiceBinding& b);

// What a PEM transaction works on: the check program in the place of a
// server binary, the configuration path (its lock lies beside it) and the
// local TLS address.
struct PemSettings {
  std::string Binary, Config, VerifyAddress;
};
PemSettings pemSettings(const ServiceBinding& b);

inline constexpr const char* kPemSameFile =
    "certificate, key and configuration must be three different files";

// The pem-register operation: checks the domain, the commands, the paths
// and runs the check command once before the binding is stored.
Status RegisterPEMService(ServiceBinding b);

// One heartbeat entry per stored binding, with the reason it cannot deploy.
std::vector<activation::DomainEntry> collectServiceBindings();

// At the loop's start: every binding whose transaction lock exists.
void recoverServiceInstances();
// Finishes the interrupted transaction of one registered binding; says
// what it found to do.
Result<Recovered> RecoverService(const std::string& domain, const std::string& bindingId);

// A service binding of the task's domain (registered, or an IIS site taken
// automatically), or the refusal of an ambiguity between local targets; not
// mine when the domain has none.
TaskClaim claimServiceTask(const activation::PendingTask& task);

}  // namespace korvane::agent
