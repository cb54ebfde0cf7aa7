// iis-register: authorises one existing HTTPS binding of an IIS site.
#pragma once

#include "cli/command_tree.h"

namespace korvane::cli {

void addIISRegisterCommand(CommandTree& tree);

}  // namespace korvane::cli
