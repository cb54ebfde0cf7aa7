// "nginx-recover": finishes the interrupted transaction of the nginx
// instance named on the command line.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addNginxRecoverCommand(CommandTree& tree);

}  // namespace korvane::cli
