#include "cli/root.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/output.h"

namespace korvane::cli {
namespace {

constexpr const char* kProjectAddress = "https://korvane.example/";

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

void addVersion(CLI::App& root, const RootInfo& info) {
  auto* cmd = root.add_subcommand("version", "显示版本信息");
  cmd->footer("显示程序名称、版本号和编译时间。");
  cmd->callback([info] {
    util::printOut(fmt::format("Korvane {}\nBuild Time: {}\n项目地址: {}\n", orUnknown(info.version),
                               orUnknown(info.buildTime), kProjectAddress));
  });
}

std::string usageOf(const CLI::App& app) {
  return fmt::format("Usage:\n  {} [command]\n\nUse \"{} --help\" for more information.\n",
                     app.get_name(), app.get_name());
}

Status parseError(const CLI::App& app, const std::string& message) {
  util::printErr(fmt::format("Error: {}\n{}", message, usageOf(app)));
  return fail(message);
}

bool isCommand(const CLI::App& root, const std::string& name) {
  auto subs = root.get_subcommands([](const CLI::App*) { return true; });
  return std::any_of(subs.begin(), subs.end(),
                     [&](const CLI::App* s) { return s->get_name() == name; });
}

}  // namespace

Status ExecuteRoot(const std::vector<std::string>& args, const RootInfo& info) {
  CLI::App root("证书管理工具", "korvane");
  root.footer(fmt::format("Korvane {} 是一个跨平台工具，用于远程获取 SSL 证书并将更新一直执行到生效。",
                          info.version));
  root.require_subcommand(0, 1);
  addVersion(root, info);

  if (args.size() > 1 && !args[1].starts_with("-") && !isCommand(root, args[1]))
    return parseError(root, fmt::format("unknown command \"{}\" for \"korvane\"", args[1]));

  std::vector<std::string> rev(args.rbegin(), args.rend() - 1);
  try {
    root.parse(rev);
  } catch (const CLI::CallForHelp&) {
    util::printOut(root.help());
    return {};
  } catch (const CLI::ParseError& e) {
    return parseError(root, e.what());
  }
  if (root.get_subcommands().empty()) util::printOut(root.help());
  return {};
}

}  // namespace korvane::cli
