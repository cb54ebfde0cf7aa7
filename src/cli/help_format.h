// Help and usage texts of the command tree: description, usage lines, the
// sub-commands sorted by name with their short help, then the options.
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace korvane::cli {

class HelpFormatter : public CLI::Formatter {
 public:
  // Shown instead of the short help at the top of the command's own help.
  void setLongHelp(const CLI::App* app, std::string text);
  // Written after the command's name in its usage line, e.g. "[auto|local]".
  void setUsageArgs(const CLI::App* app, std::string args);

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  // The command's own help, also while one of its sub-commands is selected.
  std::string help(const CLI::App* app) const;
  // Everything of the help but the description: what an error is followed by.
  std::string usage(const CLI::App* app) const;

 private:
  std::map<const CLI::App*, std::string> long_;
  std::map<const CLI::App*, std::string> args_;
};

// "korvane activate": the names from the root down.
std::string commandPath(const CLI::App* app);
// Every sub-command, sorted by name.
std::vector<const CLI::App*> sortedCommands(const CLI::App* app);
// The options that are not positional, sorted by long name.
std::vector<const CLI::Option*> sortedFlags(const CLI::App* app);
// "--url", or "-f" when the option has no long name.
std::string flagName(const CLI::Option* opt);

}  // namespace korvane::cli
