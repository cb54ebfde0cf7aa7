// Finds this host's processes by their arguments. Processes start and end
// while /proc is read; one that is gone by the time it is read is skipped.
#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

// The pids of processes one of whose arguments after the program is exactly arg.
std::vector<int> processesWithArgument(const std::string& arg);
// The pids of the process group's members that have not ended (zombies
// left out).
std::vector<int> liveProcessesInGroup(int pgid);

}  // namespace korvane::testing
