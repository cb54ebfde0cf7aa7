/*
 * Hands out one shared operation set, built on first use and never destroyed.
 */
#include "agent/ops/service_bindings.h"

namespace korvane::agent {

ServiceOperations& serviceOps() {
  static auto* ops = new ServiceOperations();
  return *ops;
}

}  // namespace korvane::agent
