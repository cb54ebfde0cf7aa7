// "nginx-approve": turns a previewed plan into a local binding, only with
// --accept.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addNginxApproveCommand(CommandTree& tree);

}  // namespace korvane::cli
