#include "agent/ops/iis.h"
#include "agent/ops/service_bindings.h"
#include "agent/service_bindings.h"
#include "platform/env.h"
#include "util/logger.h"

namespace korvane::agent {
namespace {

// Each target names the locks it takes.
std::string transactionLockPath(const ServiceBinding& b) {
  if (b.Mode == kServiceModePem) return serviceOps().pemLockPathFunc(b);
  return iisOps().iisJournalLockPathFunc(b.ID);
}

// A look-up that fails for another reason than absence counts as present:
// recovery then says what is wrong.
bool lockPresent(const std::string& path) {
  if (path.empty()) return false;
  auto info = platform::env().lstat(path);
  return info || !platform::isNotFound(info.error());
}

}  // namespace

void recoverServiceInstances() {
  auto table = loadServiceBindings();
  if (!table) return;
  iisOps().recoverAutoIISJournalsFunc(*table);
  for (const auto& [id, b] : *table) {
    if (!lockPresent(transactionLockPath(b))) continue;
    if (auto st = RecoverService(b.Domain, b.ID); !st)
      util::logLine("[{}] recovery requires attention: {}", b.Mode, st.error().text());
  }
}

Result<Recovered> RecoverService(const std::string& domain, const std::string& bindingId) {
  auto table = loadServiceBindings();
  if (!table) return fail(table.error());
  auto it = table->find(bindingId);
  if (it == table->end() || it->second.Domain != domain) return fail("binding not found");
  if (it->second.Mode == kServiceModePem) return serviceOps().recoverPemServiceFunc(it->second);
  return iisOps().recoverIISServiceFunc(it->second);
}

}  // namespace korvane::agent
