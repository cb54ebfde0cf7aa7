// Puts the IIS subsystem's operations into the engine; the program calls it
// once at start, after the nginx operations.
#pragma once

namespace korvane::iis {

void installIisOperations();

}  // namespace korvane::iis
