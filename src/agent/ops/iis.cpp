/*
 * Creates the one set of IIS hooks on first use and never destroys it.
 */
#include "agent/ops/iis.h"

namespace korvane::agent {

IISOperations& iisOps() {
  static auto* ops = new IISOperations();
  return *ops;
}

}  // namespace korvane::agent
