/*
 * Creates the one set of front-end hooks on first use and never destroys it.
 */
#include "agent/ops/front_ends.h"

namespace korvane::agent {

FrontEndOperations& frontEndOps() {
  static auto* ops = new FrontEndOperations();
  return *ops;
}

}  // namespace korvane::agent
