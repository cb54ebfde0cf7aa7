/*
 * Adds "completion" with one sub-command per row of a table that pairs a shell name with its
 * script generator. Supporting another shell takes a generator and a row.
 */
#include <fmt/format.h>

#include "cli/command_tree.h"
#include "cli/completion_scripts.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

struct Shell {
  const char* name;
  std::string (*script)(const CLI::App&);
};

constexpr Shell kShells[] = {
    {"bash", bashCompletion},
    {"fish", fishCompletion},
    {"powershell", powershellCompletion},
    {"zsh", zshCompletion},
};

}  // namespace

void addCompletionCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "completion",
       .shortHelp = "Generate the autocompletion script for the specified shell",
       .longHelp = "Generate the autocompletion script for korvane for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.",
       .maxArgs = 0});
  for (const auto& shell : kShells) {
    Command& sub = addCommand(
        tree, *cmd.app,
        {.name = shell.name,
         .shortHelp = fmt::format("Generate the autocompletion script for {}", shell.name)});
    // The script is built when the command runs, so it also covers commands registered after this
    // one. The tree is held by reference and must outlive the action.
    sub.action = [&tree, script = shell.script]() -> Status {
      util::printOut(script(tree.root));
      return {};
    };
  }
}

}  // namespace korvane::cli
