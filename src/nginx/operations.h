// Fills the engine's nginx set (agent/ops/nginx.h) with this library's
// operations. The program calls it once at start, before any thread
// starts.
#pragma once

namespace korvane::nginx {

void installNginxOperations();

}  // namespace korvane::nginx
