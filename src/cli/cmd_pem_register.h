// The PEM service commands: pem-register authorises a service with its
// fixed check and reload commands, service-recover finishes an interrupted
// service transaction once the old agent has stopped.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addPemRegisterCommand(CommandTree& tree);
void addServiceRecoverCommand(CommandTree& tree);

}  // namespace korvane::cli
