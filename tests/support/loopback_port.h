// A free TCP port on 127.0.0.1 for a server a test starts.
#pragma once

namespace korvane::testing {

// A port below the kernel's ephemeral range that nobody listens on now and
// no other test program has picked lately. A port the kernel hands out for
// bind(0) comes from the range every outgoing connection takes its source
// port from, and two programs picking at once could get the same one before
// either server bound it; under ctest -j that made servers fail to start, or
// two haproxy instances share a port, now and then.
int freeLoopbackPort();

}  // namespace korvane::testing
