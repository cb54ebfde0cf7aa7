// What the recovery of one server's interrupted transaction found to do, so
// that nobody is told of a check that was never made.
#pragma once

namespace korvane::agent {

enum class Recovered {
  Nothing,   // no change was cut off: nothing put back, nothing checked
  Finished,  // one was finished (checked, or put back and checked) and its lock removed
};

}  // namespace korvane::agent
