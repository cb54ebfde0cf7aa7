// Fills the PEM operations of the engine's service-bindings set
// (agent/ops/service_bindings.h) with this library's. The program calls it
// once at start, before any thread starts.
#pragma once

namespace korvane::pem {

void installPemOperations();

}  // namespace korvane::pem
