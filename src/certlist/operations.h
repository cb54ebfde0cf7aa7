// Fills the engine's certificate-list operation set; main calls it once at
// start-up, before any thread starts.
#pragma once

namespace korvane::certlist {

void installCertListOperations();

}  // namespace korvane::certlist
