// The layout of an nginx installation's managed directory: the snippet files
// that managed server blocks include, the numbered certificate versions they
// point to, the acme webroot of the HTTP-01 token files and the journals of
// managed changes. Discovery, recovery and the managed sites all read it, so
// it sits below them.
#pragma once

#include <string>

#include "nginx/instance/settings.h"

namespace korvane::nginx {

inline constexpr const char* kManagedAcmeDir = "acme";
inline constexpr const char* kManagedSitesDir = "sites";
inline constexpr const char* kManagedCertsDir = "certs";
inline constexpr const char* kManagedBackupsDir = "backups";
inline constexpr const char* kManagedChainFile = "fullchain.pem";
inline constexpr const char* kManagedKeyFile = "privkey.pem";

// The directory of the agent's managed snippets and challenge folder:
// "conf/brisval" under the prefix, or "brisval" beside the main
// configuration file. Token files and the snippets' root both use it, so
// they always agree.
std::string nginxManagedDir(const NginxSettings& s);
// "acme/.well-known/acme-challenge" in a managed directory.
std::string managedChallengeDir(const std::string& managedDir);
// managedChallengeDir of the installation's managed directory.
std::string nginxChallengeDir(const NginxSettings& s);

}  // namespace korvane::nginx
