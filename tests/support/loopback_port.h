// A free TCP port on 127.0.0.1 for a server a test starts.
#pragma once

namespace korvane::testing {

// A port below the kernel's ephemeral range that nobody listens on now. A
// port the kernel hands out for bind(0) comes from the range every outgoing
// connection takes its source port from, so another test's client may hold
// it by the time our server binds; under ctest -j that made servers fail to
// start now and then.
int freeLoopbackPort();

}  // namespace korvane::testing
