// The pfsense command group: add, list, remove, list-certs, ssh-keygen and
// ssh-scan. Secrets come from a hidden prompt or standard input, never argv.
#pragma once

#include "cli/command_tree.h"
#include "pfsense/connections.h"
#include "platform/hook.h"

namespace korvane::cli {

void addPfSenseCommands(CommandTree& tree);

extern platform::Hook<Result<std::string>(const std::string& address)> savedHostKeyFunc;
extern platform::Hook<Result<pfsense::ScannedHostKey>(const pfsense::Context& ctx,
                                                      const std::string& address)>
    scanHostKeyFunc;

}  // namespace korvane::cli
