// The parsed form of the command tree: every command is a CLI11 sub-command
// with an action that runs after parsing, so failures stay values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/help_format.h"
#include "cli/root.h"
#include "platform/error.h"

namespace korvane::cli {

struct Command {
  CLI::App* app = nullptr;
  // The positional arguments; a command that does not read them ignores them.
  std::shared_ptr<std::vector<std::string>> args;
  int maxArgs = -1;  // -1: any number
  std::function<Status()> action;  // none: the command prints its help
  // The action hears SIGINT and SIGTERM itself (StopSignalWatcher), so start-up
  // keeps them held for it; any other command ends at them.
  bool hearsStopSignals = false;
};

struct CommandTree {
  explicit CommandTree(RootInfo rootInfo);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  RootInfo info;
  std::shared_ptr<HelpFormatter> help = std::make_shared<HelpFormatter>();
  CLI::App root;
  std::map<const CLI::App*, Command> commands;
};

struct CommandSpec {
  std::string name;
  std::string shortHelp;
  std::string longHelp;   // empty: the short help
  std::string usageArgs;  // shown after the name in the usage line
  int maxArgs = -1;       // more positional arguments are refused; -1: any
};

// A sub-command of parent with its own "-h/--help" and a hidden positional
// that takes its arguments.
Command& addCommand(CommandTree& tree, CLI::App& parent, const CommandSpec& want);
// Refuses more positional arguments than the command takes (a usage error).
Status checkArgs(const Command& cmd);

void addVersionCommand(CommandTree& tree);
void addDaemonCommand(CommandTree& tree);
void addApprovalModeCommand(CommandTree& tree);
void addActivateCommand(CommandTree& tree);
void addHelpCommand(CommandTree& tree);
void addCompletionCommand(CommandTree& tree);
void addNginxAuthorizeCommand(CommandTree& tree);
void addNginxRegisterCommand(CommandTree& tree);
void addNginxScanCommand(CommandTree& tree);
void addUpdateCommand(CommandTree& tree);
void addCronCommand(CommandTree& tree);
// "init", "add", "del", "show" and "find".
void addCertListCommands(CommandTree& tree);

// Builds the whole tree.
std::unique_ptr<CommandTree> buildCommandTree(const RootInfo& info);

}  // namespace korvane::cli
