#include "agent/ops/certlist.h"

namespace korvane::agent {

CertListOperations& certListOps() {
  static auto* ops = new CertListOperations();
  return *ops;
}

}  // namespace korvane::agent
