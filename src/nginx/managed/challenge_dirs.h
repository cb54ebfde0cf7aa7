// Where nginx serves HTTP-01 token files: the challenge directory inside the
// managed directory of every registered installation, and the installation
// each scanned site belongs to, as the nginx registry file records them. The
// engine reaches them through nginxChallengeDirsFunc.
#pragma once

#include "agent/ops/nginx.h"
#include "nginx/discovery/managed_layout.h"
#include "platform/error.h"

namespace korvane::nginx {

// Reads the registry under the state-files lock. An installation whose
// managed directory would not be absolute has no challenge directory.
Result<agent::NginxChallengeDirs> readNginxChallengeDirs();

}  // namespace korvane::nginx
