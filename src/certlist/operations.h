// Fills the engine's certificate-list operation set (agent/ops/certlist.h):
// the reload offer after pairing and the record operations of both front
// ends. main calls it once at start-up, before any thread starts.
#pragma once

namespace korvane::certlist {

void installCertListOperations();

}  // namespace korvane::certlist
