/*
 * Computes the managed directory and its challenge folder from the settings by path arithmetic
 * alone, without touching the disk.
 */
#include "nginx/discovery/managed_layout.h"

#include <filesystem>

#include "platform/env.h"

namespace korvane::nginx {

using platform::joinPath;

std::string nginxManagedDir(const NginxSettings& s) {
  // Prefix "/srv/nginx" gives "/srv/nginx/conf/brisval"; with no prefix, Config
  // "/etc/nginx/nginx.conf" gives "/etc/nginx/brisval".
  const std::string managed = s.Prefix.empty() ? joinPath(platform::dirName(s.Config), "brisval")
                                               : joinPath(joinPath(s.Prefix, "conf"), "brisval");
  // Normalising folds "." and ".." in the text; symbolic links are not resolved.
  return std::filesystem::path(managed).lexically_normal().string();
}

std::string managedChallengeDir(const std::string& managedDir) {
  return joinPath(joinPath(joinPath(managedDir, kManagedAcmeDir), ".well-known"), "acme-challenge");
}

std::string nginxChallengeDir(const NginxSettings& s) {
  return managedChallengeDir(nginxManagedDir(s));
}

}  // namespace korvane::nginx
