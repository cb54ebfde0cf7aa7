// "nginx-plan": previews the exact change that gives a scanned HTTP site
// HTTPS, and stores it as a plan for nginx-approve.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addNginxPlanCommand(CommandTree& tree);

}  // namespace korvane::cli
