/*
 * Installs the four PEM functions as hooks in the agent's service operations, through which the
 * agent can then call them.
 */
#include "pem/operations.h"

#include "agent/ops/service_bindings.h"
#include "pem/pem_deploy.h"

namespace korvane::pem {

void installPemOperations() {
  auto& ops = agent::serviceOps();
  ops.validatePemSettingsFunc.install(validatePem);
  ops.deployPemServiceFunc.install(deployPemService);
  ops.recoverPemServiceFunc.install(recoverPemService);
  ops.pemLockPathFunc.install(pemLockPath);
}

}  // namespace korvane::pem
