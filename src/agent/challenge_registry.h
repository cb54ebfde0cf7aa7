// Where nginx serves HTTP-01 token files: the challenge directory inside the
// managed directory of every registered installation, and the installation
// each scanned site belongs to, as the nginx registry file records them.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/nginx_hooks.h"
#include "platform/error.h"

namespace korvane::agent {

inline constexpr const char* kManagedAcmeDir = "acme";

// The directory of the agent's managed snippets and challenge folder:
// "conf/brisval" under the prefix, or "brisval" beside the main
// configuration file. The nginx side uses this one too, so token files and
// the snippets' root always agree.
std::string nginxManagedDir(const NginxSettings& s);

// The settings record as stored in JSON state files (keys as the field names).
Result<NginxSettings> decodeNginxSettings(const nlohmann::ordered_json& j);
// "acme/.well-known/acme-challenge" in a managed directory.
std::string managedChallengeDir(const std::string& managedDir);
// managedChallengeDir of the installation's managed directory.
std::string nginxChallengeDir(const NginxSettings& s);

struct NginxChallengeDirs {
  std::map<std::string, std::string> byInstance;    // instance id -> challenge directory
  std::map<std::string, std::string> siteInstance;  // scanned site's binding id -> instance id

  // The challenge directory of a scanned site; empty when it has none.
  std::string forBinding(const std::string& bindingId) const;
};

// Reads the registry under the state-files lock. An installation whose
// managed directory would not be absolute has no challenge directory.
Result<NginxChallengeDirs> readNginxChallengeDirs();

}  // namespace korvane::agent
