// "nginx-backups": the backups a binding's deployments kept, as JSON.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addNginxBackupsCommand(CommandTree& tree);

}  // namespace korvane::cli
