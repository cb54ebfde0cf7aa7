/*
 * Takes the process arguments through to one command's action. It builds the tree, refuses an
 * unknown command, lets CLI11 parse, finds the innermost selected command, checks its arguments
 * and runs it. Errors from these steps go through reportError, which prints them once and adds the
 * usage only for a wrong call. Help, whether asked for or shown for a command with nothing to run,
 * is a success.
 */
#include "cli/root.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "cli/command_tree.h"
#include "cli/stop_signals.h"
#include "platform/clock.h"
#include "util/output.h"

namespace korvane::cli {

// The default answers no; being a hook, it can be replaced to reach the refusal below.
platform::Hook<bool()> startedFromWindowsShellFunc([] { return false; });

namespace {

// The innermost command the arguments selected.
const CLI::App* selected(const CLI::App& root) {
  const CLI::App* app = &root;
  // Walks down one level at a time, taking the first parsed subcommand, until a command has none;
  // with no subcommand given, the root itself is returned.
  for (auto subs = app->get_subcommands(); !subs.empty(); subs = app->get_subcommands())
    app = subs.front();
  return app;
}

// The error is returned in every case, so the caller still sees the failure even when nothing is
// printed here.
Status reportError(const CommandTree& tree, const CLI::App& cmd, Error error) {
  if (error.has<AlreadyReported>()) return fail(std::move(error));
  // The usage helps with a call the parser or the command refused; after a
  // failure of the work it only buries the message.
  const std::string usage = error.has<UsageError>() ? tree.help->usage(&cmd) : "";
  util::printErr(fmt::format("Error: {}\n{}", error.text(), usage));
  return fail(std::move(error));
}

bool isCommand(const CLI::App& app, const std::string& name) {
  for (const auto* sub : sortedCommands(&app))
    if (sub->get_name() == name) return true;
  return false;
}

// A double-clicked console program would flash and vanish: say why first.
[[noreturn]] void refuseWindowsShellStart() {
  util::printOut("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  platform::sleepFor(std::chrono::seconds(5));
  // _exit does not flush the stdio buffers, so the message could be lost without this.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

// The cause is kept inside the new error, so its details stay available after the marking.
Error alreadyReported(Error cause) {
  return Error::typed(AlreadyReported{}, "", std::move(cause));
}

Error usageError(std::string message) { return Error::typed(UsageError{}, std::move(message)); }

Status ExecuteRoot(const std::vector<std::string>& args, const RootInfo& info) {
  if (startedFromWindowsShellFunc()) refuseWindowsShellStart();
  auto tree = buildCommandTree(info);
  CLI::App& root = tree->root;
  // Checked before parsing so that a mistyped command gets this message and the root's usage. A
  // first argument starting with "-" is left to the parser as a flag.
  if (args.size() > 1 && !args[1].starts_with("-") && !isCommand(root, args[1]))
    return reportError(*tree, root,
                       usageError(fmt::format("unknown command \"{}\" for \"{}\"", args[1],
                                              root.get_name())));

  // CLI11 takes the arguments in reverse order, without the program path.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  // CallForHelp derives from ParseError in CLI11, so it must be caught first, or a request for
  // help would be reported as a usage error.
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    util::printOut(tree->help->help(selected(root)));
    return {};
  } catch (const CLI::ParseError& e) {
    return reportError(*tree, *selected(root), usageError(e.what()));
  }
  const CLI::App* app = selected(root);
  auto cmd = tree->commands.find(app);
  // Not every node of the tree has a command behind it; such a one shows its help.
  if (cmd == tree->commands.end()) {
    util::printOut(tree->help->help(app));
    return {};
  }
  // Done before the action runs: a stop signal held since the start takes effect here, unless the
  // command listens for it itself.
  if (!cmd->second.hearsStopSignals) releaseStopSignals();
  if (auto s = checkArgs(cmd->second); !s) return reportError(*tree, *app, std::move(s.error()));
  if (!cmd->second.action) {
    util::printOut(tree->help->help(app));
    return {};
  }
  if (auto s = cmd->second.action(); !s) return reportError(*tree, *app, std::move(s.error()));
  return {};
}

}  // namespace korvane::cli
