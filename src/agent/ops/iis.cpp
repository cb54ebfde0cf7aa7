#include "agent/ops/iis.h"

#include "platform/env.h"

namespace korvane::agent {

IISOperations& iisOps() {
  static auto* ops = new IISOperations();
  return *ops;
}

std::string iisJournalLockPath(const std::string& bindingId) {
  return platform::joinPath(platform::joinPath("config", "iis-transactions"),
                            bindingId + ".json.lock");
}

}  // namespace korvane::agent
