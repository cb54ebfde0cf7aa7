// Fills the engine's IIS operation set; the program calls it once at start,
// before any thread, beside the other targets' installers.
#pragma once

namespace korvane::iis {

void installIISOperations();

}  // namespace korvane::iis
