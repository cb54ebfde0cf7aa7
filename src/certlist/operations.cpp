#include "certlist/operations.h"

#include "agent/ops/certlist.h"
#include "certlist/reload_offer.h"

namespace korvane::certlist {

void installCertListOperations() {
  agent::certListOps().maybeAutoSetReloadCommandFunc.install(MaybeAutoSetReloadCommand);
}

}  // namespace korvane::certlist
