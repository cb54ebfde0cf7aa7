/*
 * Registers the version command, whose action prints the program version, build time and project
 * address, with "unknown" for an empty value.
 */
#include <fmt/format.h>

#include "cli/command_tree.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

constexpr const char* kProjectAddress = "https://korvane.example/";

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

}  // namespace

void addVersionCommand(CommandTree& tree) {
  // The action keeps its own copy of the info, so it holds no reference to the tree.
  addCommand(tree, tree.root,
             {.name = "version",
              .shortHelp = "显示版本信息",
              .longHelp = "显示程序名称、版本号和编译时间。"})
      .action = [info = tree.info]() -> Status {
    util::printOut(fmt::format("Korvane {}\nBuild Time: {}\n项目地址: {}\n", orUnknown(info.version),
                               orUnknown(info.buildTime), kProjectAddress));
    return {};
  };
}

}  // namespace korvane::cli
