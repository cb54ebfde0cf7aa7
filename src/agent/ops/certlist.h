// The certificate-list target: what pairing needs from the certificate list
// (the local records renewed by the "update" command and the daily task).
// Its installer fills the set at start-up; by default nothing is offered.
#pragma once

#include <string>

#include "platform/hook.h"

namespace korvane::agent {

// A reload command that names the nginx found, offered after pairing.
struct ReloadOffer {
  std::string newCmd;
  std::string nginxFound;
  bool changed = false;
};

struct CertListOperations {
  platform::Hook<ReloadOffer()> maybeAutoSetReloadCommandFunc{[] { return ReloadOffer{}; }};
};

CertListOperations& certListOps();

}  // namespace korvane::agent
