/*
 * Builds the command tree and checks the count of positional arguments. Each add function
 * registers its command through addCommand, which ties the CLI11 sub-command to a Command record
 * in the tree's map. Actions are stored there for a later run and are not called while building.
 */
#include "cli/command_tree.h"
#include "cli/cmd_nginx_approve.h"
#include "cli/cmd_nginx_backups.h"
#include "cli/cmd_nginx_plan.h"
#include "cli/cmd_nginx_recover.h"
#include "cli/cmd_nginx_rollback.h"
#include "cli/cmd_iis_register.h"
#include "cli/cmd_pem_register.h"
#include "cli/cmd_pfsense.h"

#include <fmt/format.h>

namespace korvane::cli {

CommandTree::CommandTree(RootInfo rootInfo)
    : info(std::move(rootInfo)), root("证书管理工具", "korvane") {}

Command& addCommand(CommandTree& tree, CLI::App& parent, const CommandSpec& want) {
  CLI::App* app = parent.add_subcommand(want.name, want.shortHelp);
  app->set_help_flag("-h,--help", "help for " + want.name);
  if (!want.longHelp.empty()) tree.help->setLongHelp(app, want.longHelp);
  if (!want.usageArgs.empty()) tree.help->setUsageArgs(app, want.usageArgs);
  // References into a std::map stay valid when more commands are added, so callers may fill in the
  // returned record.
  Command& cmd = tree.commands[app];
  cmd.app = app;
  // CLI11 writes the parsed words through a reference to this vector, so it must outlive parsing;
  // shared ownership also lets an action hold on to it.
  cmd.args = std::make_shared<std::vector<std::string>>();
  cmd.maxArgs = want.maxArgs;
  // The empty group name keeps this catch-all positional out of CLI11's help.
  app->add_option("args", *cmd.args)->group("");
  return cmd;
}

Status checkArgs(const Command& cmd) {
  auto n = static_cast<int>(cmd.args->size());
  if (cmd.maxArgs < 0 || n <= cmd.maxArgs) return {};
  // A word left over on a command that takes none but has sub-commands is reported as an unknown
  // command. Here n is above zero, so front() is valid.
  if (cmd.maxArgs == 0 && !sortedCommands(cmd.app).empty())
    return fail(usageError(fmt::format("unknown command \"{}\" for \"{}\"", cmd.args->front(),
                                       commandPath(cmd.app))));
  return fail(usageError(fmt::format("accepts at most {} arg(s), received {}", cmd.maxArgs, n)));
}

std::unique_ptr<CommandTree> buildCommandTree(const RootInfo& info) {
  auto tree = std::make_unique<CommandTree>(info);
  CLI::App& root = tree->root;
  // Must come before the add calls: a CLI11 sub-command takes its parent's formatter at the moment
  // it is created.
  root.formatter(tree->help);
  root.set_help_flag("-h,--help", "help for korvane");
  // One command a run; further words are that command's arguments.
  root.require_subcommand(0, 1);
  tree->help->setLongHelp(
      &root, fmt::format("Korvane {} 是一个跨平台工具，远程获取 SSL 证书并把证书更新一直执行到生效。",
                         info.version));
  // The order of these calls does not show in the help, which sorts commands by name.
  addActivateCommand(*tree);
  addCertListCommands(*tree);
  addApprovalModeCommand(*tree);
  addCompletionCommand(*tree);
  addCronCommand(*tree);
  addDaemonCommand(*tree);
  addHelpCommand(*tree);
  addNginxAuthorizeCommand(*tree);
  addNginxApproveCommand(*tree);
  addNginxBackupsCommand(*tree);
  addNginxPlanCommand(*tree);
  addNginxRecoverCommand(*tree);
  addNginxRollbackCommand(*tree);
  addNginxRegisterCommand(*tree);
  addNginxScanCommand(*tree);
  addUpdateCommand(*tree);
  addVersionCommand(*tree);
  addIISRegisterCommand(*tree);
  addPemRegisterCommand(*tree);
  addPfSenseCommands(*tree);
  addServiceRecoverCommand(*tree);
  return tree;
}

}  // namespace korvane::cli
