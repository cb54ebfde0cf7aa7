// Puts the nginx subsystem's operations into the engine's replaceable
// references; the program calls it once at start.
#pragma once

namespace korvane::nginx {

void installNginxHooks();

}  // namespace korvane::nginx
