/*
 * Implements "help" by following the given names down the command tree and printing the help of
 * the command reached.
 */
#include <fmt/format.h>

#include "cli/command_tree.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

// Each name is looked up among the sub-commands of the one before. An empty path yields the root,
// so plain "help" describes the whole program; a single unknown name gives null, which the action
// turns into a usage error.
const CLI::App* findCommand(const CLI::App& root, const std::vector<std::string>& path) {
  const CLI::App* app = &root;
  for (const auto& name : path) {
    const CLI::App* next = nullptr;
    for (const auto* sub : sortedCommands(app))
      if (sub->get_name() == name) next = sub;
    if (next == nullptr) return nullptr;
    app = next;
  }
  return app;
}

}  // namespace

void addHelpCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "help",
       .shortHelp = "Help about any command",
       .longHelp = "Help provides help for any command in the application.\n"
                   "Simply type korvane help [path to command] for full details.",
       .usageArgs = "[command]"});
  cmd.action = [&tree, topic = cmd.args]() -> Status {
    const CLI::App* target = findCommand(tree.root, *topic);
    if (target == nullptr)
      return fail(usageError(fmt::format("unknown help topic \"{}\"", fmt::join(*topic, " "))));
    util::printOut(tree.help->help(target));
    return {};
  };
}

}  // namespace korvane::cli
