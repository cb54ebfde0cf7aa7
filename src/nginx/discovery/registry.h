// The nginx state file "config/nginx-bindings.json": instances seen, local
// bindings, the sites of each instance's latest scan, the latest discovery
// reports and the latest HTTP-01 preparation failures.
//
// Every read-change-write goes through updateNginxRegistry, which holds the
// process's state-files lock and a lock file shared with the agent's other
// processes, so a command run beside the daemon loses nobody's change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activation/records.h"
#include "agent/prepare.h"
#include "nginx/instance/settings.h"
#include "nginx/discovery/site.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::nginx {

struct NginxBinding {
  std::string ID, Domain, InstanceID;
  std::string Mode;  // "https", or "http" until its plan is first deployed
  std::string ConfigPath;
  NginxSettings Settings;
  std::string CertPath, KeyPath;
  // The approved HTTP-to-HTTPS plan, kept as stored.
  std::optional<nlohmann::ordered_json> Plan;
  platform::TimePoint AuthorizedAt{};
  bool Managed = false;
  bool Auto = false;  // approved in approval mode "auto"
};

struct nginxScanRecord {
  NginxSite Site;  // offsets and source hash are not kept
  std::string SourceHash;
  platform::TimePoint ScannedAt{};
};

using agent::prepareFailure;

// Maps are ordered, so the file lists their keys sorted.
struct nginxRegistry {
  std::map<std::string, NginxSettings> Instances;
  std::map<std::string, NginxBinding> Bindings;
  std::map<std::string, nginxScanRecord> Scans;
  std::vector<activation::ServiceReport> Services;
  std::map<std::string, prepareFailure> PrepareErrors;
};

nlohmann::ordered_json toJson(const nginxRegistry& r);
nlohmann::ordered_json toJson(const NginxBinding& b);
Result<nginxRegistry> decodeNginxRegistry(const nlohmann::ordered_json& j);
Result<NginxBinding> decodeNginxBinding(const nlohmann::ordered_json& j);

// A missing file is an empty registry. Takes no lock: callers hold the
// state-files lock around it. The registry is kept in memory while its file
// stays unchanged, so a read of an unchanged file costs a stat.
Result<nginxRegistry> readNginxRegistry();
// readNginxRegistry under the state-files lock.
Result<nginxRegistry> loadNginxRegistry();
// The same registry shared rather than copied, for readers that only look.
using RegistrySnapshot = std::shared_ptr<const nginxRegistry>;
Result<RegistrySnapshot> readNginxRegistrySnapshot();
Result<RegistrySnapshot> loadNginxRegistrySnapshot();
// Read, change and write under both locks. Nothing is written when the read
// or change fails, or when the file would come out the same; a file that
// cannot be read or decoded is never replaced. Members of the file that the
// records do not hold are written back where they were.
// Must not be called with the state-files lock held.
Status updateNginxRegistry(const std::function<Status(nginxRegistry&)>& change);

Status saveNginxBinding(const NginxBinding& b);
Status rememberNginxScan(const NginxSettings& s, const std::vector<NginxSite>& sites);

// Removes the scan records of other instance ids of the same installation.
void dropDuplicateScans(nginxRegistry& r, const NginxSettings& s);
// The registered record of the installation that holds the most bindings
// (then the smallest id), with the given VerifyAddress when it has none;
// the given record when none is registered.
NginxSettings canonicalNginxSettings(const nginxRegistry& r, const NginxSettings& s);

}  // namespace korvane::nginx
