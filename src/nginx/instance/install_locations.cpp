// The fixed places nginx is looked for on this platform.
#include "nginx/instance/binary_trust.h"
#include "nginx/instance/locator.h"
#include "platform/env.h"
#include "util/glob_paths.h"

namespace korvane::nginx {
namespace {

using platform::env;

// Where packages, source builds, panels and OpenResty put nginx.
NginxLocations posixLocations() {
  return {
      .wellKnown = "/usr/sbin/nginx",
      .patterns =
          {
              "/usr/sbin/nginx",
              "/usr/local/nginx*/sbin/nginx",
              "/usr/local/sbin/nginx",
              "/opt/nginx*/sbin/nginx",
              "/www/server/nginx/sbin/nginx",
              "/usr/local/openresty*/nginx/sbin/nginx",
              "/opt/openresty*/nginx/sbin/nginx",
          },
  };
}

}  // namespace

NginxLocations defaultNginxLocations() { return posixLocations(); }

platform::Hook<NginxLocations()> nginxLocationsFunc{defaultNginxLocations};

std::string DetectNginxExecutable() {
  for (const auto& pattern : nginxLocationsFunc().patterns) {
    for (const auto& match : util::globPaths(pattern)) {
      auto info = env().stat(match);
      if (!info || info->type == platform::FileType::Directory) continue;
      // What is returned here may become a command the agent runs.
      if (!checkNginxBinaryTrustFunc(match)) continue;
      return match;
    }
  }
  return "";
}

}  // namespace korvane::nginx
