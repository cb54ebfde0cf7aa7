// Running a step whose faults must not end the agent.
#pragma once

#include <functional>
#include <string_view>

namespace korvane::util {

// Runs fn. Whatever it throws is logged as "<tag> fault: <what>", written
// with the stack to the diagnostic log under tag, and goes no further.
void runGuarded(std::string_view tag, const std::function<void()>& fn);

}  // namespace korvane::util
