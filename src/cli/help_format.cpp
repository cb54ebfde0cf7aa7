/*
 * Lays out the help and usage texts and provides the sorted views of commands and options they are
 * built from. Help is the description followed by usage; usage joins the usage line, the command
 * list if there are sub-commands, and the option list. Long descriptions and argument hints are
 * looked up by App pointer, so they must be set for the same App object that is later shown.
 */
#include "cli/help_format.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvane::cli {
namespace {

// An option that takes no value has an expected maximum of zero; any other gets " string" after
// its name and may show a default.
bool isFlag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

// Four spaces stand in for a missing "-x, ", so long names start in the same column.
std::string flagLeft(const CLI::Option* opt) {
  std::string shortPart = opt->get_snames().empty() ? "    " : "-" + opt->get_snames()[0] + ", ";
  std::string longPart = opt->get_lnames().empty() ? "" : "--" + opt->get_lnames()[0];
  if (!isFlag(opt)) longPart += " string";
  return "  " + shortPart + longPart;
}

std::string flagRight(const CLI::Option* opt) {
  std::string text = opt->get_description();
  if (!isFlag(opt) && !opt->get_default_str().empty())
    text += fmt::format(" (default \"{}\")", opt->get_default_str());
  if (opt->get_required()) text += " (required)";
  return text;
}

// Display width: CJK characters take two columns, other UTF-8 sequences one.
size_t columns(const std::string& s) {
  // Continuation bytes are skipped and each lead byte decides the width: "证书" is six bytes but
  // counts as four columns.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xE3 ? 2 : 1;
  return n;
}

// The comparison comes before the subtraction because size_t would wrap around when the text is
// wider than the column.
std::string padded(const std::string& left, size_t width) {
  return left + std::string(width > columns(left) ? width - columns(left) : 0, ' ');
}

std::string commandList(const CLI::App* app) {
  auto subs = sortedCommands(app);
  size_t width = 0;
  for (const auto* s : subs) width = std::max(width, s->get_name().size());
  std::string out = "Available Commands:\n";
  for (const auto* s : subs)
    out += "  " + padded(s->get_name(), width + 2) + s->get_description() + "\n";
  return out;
}

// The widest left part sets the column, plus a gap of three; widths are measured in display
// columns.
std::string flagList(const CLI::App* app) {
  auto flags = sortedFlags(app);
  size_t width = 0;
  for (const auto* f : flags) width = std::max(width, columns(flagLeft(f)));
  std::string out = "Flags:\n";
  for (const auto* f : flags) out += padded(flagLeft(f), width + 3) + flagRight(f) + "\n";
  return out;
}

}  // namespace

// Climbs from the command to the root and puts each parent's name in front.
std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
    path = p->get_name() + " " + path;
  return path;
}

std::vector<const CLI::App*> sortedCommands(const CLI::App* app) {
  // The filter that accepts everything is needed: without a filter CLI11 returns only the
  // sub-commands that were parsed.
  auto subs = app->get_subcommands([](const CLI::App*) { return true; });
  std::sort(subs.begin(), subs.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subs;
}

std::vector<const CLI::Option*> sortedFlags(const CLI::App* app) {
  // Leaves out positionals, including the hidden "args" that addCommand gives each command.
  auto flags = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  std::sort(flags.begin(), flags.end(), [](const CLI::Option* a, const CLI::Option* b) {
    return flagName(a) < flagName(b);
  });
  return flags;
}

std::string flagName(const CLI::Option* opt) {
  if (!opt->get_lnames().empty()) return "--" + opt->get_lnames()[0];
  return opt->get_snames().empty() ? "" : "-" + opt->get_snames()[0];
}

void HelpFormatter::setLongHelp(const CLI::App* app, std::string text) {
  long_[app] = std::move(text);
}

void HelpFormatter::setUsageArgs(const CLI::App* app, std::string args) {
  args_[app] = std::move(args);
}

// The name and mode are ignored: the path is worked out from the App itself. Without a long text
// the short description is used.
std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  auto it = long_.find(app);
  std::string description = it != long_.end() ? it->second : app->get_description();
  return description + "\n\n" + usage(app);
}

std::string HelpFormatter::help(const CLI::App* app) const {
  return make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
}

// The hint from setUsageArgs appears only for a command without sub-commands; one with them shows
// "[command]" and the list instead.
std::string HelpFormatter::usage(const CLI::App* app) const {
  std::string path = commandPath(app);
  bool hasCommands = !sortedCommands(app).empty();
  std::string out = "Usage:\n";
  if (!hasCommands) {
    auto it = args_.find(app);
    std::string args = it != args_.end() ? it->second + " " : "";
    out += fmt::format("  {} {}[flags]\n", path, args);
  } else {
    out += fmt::format("  {} [command]\n\n", path) + commandList(app);
  }
  out += "\n" + flagList(app);
  if (hasCommands)
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       path);
  return out;
}

}  // namespace korvane::cli
