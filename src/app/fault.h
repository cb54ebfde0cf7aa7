// The fatal-fault report: an exception or crash signal that nothing handled
// prints the faulting thread's stack on standard error and ends with status 2.
#pragma once

namespace korvane::app {

void installFatalFaultReport();

}  // namespace korvane::app
