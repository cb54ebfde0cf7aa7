/*
 * Implements "approval-mode", which stores a new mode if one is given and then prints the mode in
 * force.
 */
#include "agent/approval.h"
#include "cli/command_tree.h"
#include "util/output.h"

namespace korvane::cli {

void addApprovalModeCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "approval-mode",
       .shortHelp = "查看或切换站点授权方式：auto 网页勾选即可部署，local 需在本机逐个授权",
       .usageArgs = "[auto|local]",
       .maxArgs = 1});
  cmd.action = [mode = cmd.args]() -> Status {
    if (mode->size() == 1) {
      // A rejected mode ends the command before anything is printed.
      if (auto s = agent::SetApprovalMode(mode->front()); !s) return s;
    }
    // Asked anew after the change, so the line shows what is in force and not what was typed.
    util::printOut(agent::ApprovalMode() == agent::kApprovalAuto
                       ? "当前授权方式：auto（扫描到的网站可在网页上直接勾选启用）\n"
                       : "当前授权方式：local（需在本机运行 nginx-authorize / nginx-plan / "
                         "iis-register / pem-register 授权）\n");
    return {};
  };
}

}  // namespace korvane::cli
