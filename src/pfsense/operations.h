// Puts the pfSense operations into the engine: the task road, the heartbeat
// and the discovery pass reach the devices through them.
#pragma once

namespace korvane::pfsense {

// Once at start-up, before any thread starts.
void installPfSenseOperations();

}  // namespace korvane::pfsense
