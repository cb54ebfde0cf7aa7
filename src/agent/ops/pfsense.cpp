/*
 * Creates the one set of pfSense hooks on first use and never destroys it.
 */
#include "agent/ops/pfsense.h"

namespace korvane::agent {

PfSenseOperations& pfsenseOps() {
  static auto* ops = new PfSenseOperations();
  return *ops;
}

}  // namespace korvane::agent
