// The reload command beside a detected nginx binary: the offer that replaces
// an empty or relative command by the binary's absolute path, and the warning
// shown before an update when the command cannot be expected to work.
#pragma once

#include <string>

#include "agent/ops/certlist.h"

namespace korvane::certlist {

// A command holding none of ":", "/" and "\" depends on the search path.
bool isRelativeCommand(const std::string& cmd);

agent::ReloadOffer MaybeAutoSetReloadCommand();

// Empty when there is nothing to warn about.
std::string NginxReloadPreflight();

}  // namespace korvane::certlist
