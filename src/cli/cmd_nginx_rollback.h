// "nginx-rollback": restores one of a binding's backups, only with --accept.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addNginxRollbackCommand(CommandTree& tree);

}  // namespace korvane::cli
