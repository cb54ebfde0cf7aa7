// The reload state of one (device, refid): the fingerprint last deployed and
// whether its reload went through, so the same certificate after a failed
// reload is applied again.
#pragma once

#include <optional>
#include <string>

#include "pfsense/rest.h"

namespace korvane::pfsense {

struct ReloadState {
  std::string sha256;
  bool ok = false;
};

std::optional<ReloadState> loadReloadState(StateStore& store, const std::string& key);
Status saveReloadState(StateStore& store, const std::string& key, const std::string& sha, bool ok);

}  // namespace korvane::pfsense
