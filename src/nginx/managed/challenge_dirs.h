// nginx's directory layout and where it serves HTTP-01 token files: the
// challenge directory inside the managed directory of every registered
// installation, and the installation each scanned site belongs to, as the
// nginx registry file records them. The engine reaches the last through
// nginxChallengeDirsFunc.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/ops/nginx.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr const char* kManagedAcmeDir = "acme";

// The directory of the agent's managed snippets and challenge folder:
// "conf/brisval" under the prefix, or "brisval" beside the main
// configuration file. Token files and the snippets' root both use it, so
// they always agree.
std::string nginxManagedDir(const NginxSettings& s);

// The settings record as stored in JSON state files (keys as the field names).
Result<NginxSettings> decodeNginxSettings(const nlohmann::ordered_json& j);
// "acme/.well-known/acme-challenge" in a managed directory.
std::string managedChallengeDir(const std::string& managedDir);
// managedChallengeDir of the installation's managed directory.
std::string nginxChallengeDir(const NginxSettings& s);

// Reads the registry under the state-files lock. An installation whose
// managed directory would not be absolute has no challenge directory.
Result<agent::NginxChallengeDirs> readNginxChallengeDirs();

}  // namespace korvane::nginx
