/*
 * Generates completion scripts for bash, zsh, fish and PowerShell from the live command tree, so
 * new commands and options appear without changes here. For each command wordsAfter collects the
 * candidates, which are then quoted for the target shell and placed in its script. The scripts
 * hold these words as fixed text and do not call the program while completing. They know two
 * levels: the first word, and what follows a given first word.
 */
#include "cli/completion_scripts.h"

#include <fmt/format.h>

#include "cli/help_format.h"

namespace korvane::cli {
namespace {

// One candidate and its description; only the fish script uses the description.
struct Word {
  std::string text, help;
};

// What may follow a command: its sub-commands, the words it accepts, its
// options.
std::vector<Word> wordsAfter(const CLI::App& root, const CLI::App* cmd) {
  std::vector<Word> words;
  for (const auto* sub : sortedCommands(cmd)) words.push_back({sub->get_name(), sub->get_description()});
  // These words are plain positional arguments that CLI11 does not know about, so they are listed
  // by hand and must follow the command's accepted values.
  if (cmd->get_name() == "approval-mode") words.insert(words.end(), {{"auto", ""}, {"local", ""}});
  // The help command is completed with the names of the top-level commands.
  if (cmd->get_name() == "help")
    for (const auto* sub : sortedCommands(&root)) words.push_back({sub->get_name(), ""});
  for (const auto* f : sortedFlags(cmd)) {
    words.push_back({flagName(f), f->get_description()});
    // flagName already gave the long form, or the short one when there is no long name. The short
    // form is added only when both exist, which avoids a duplicate.
    if (!f->get_lnames().empty() && !f->get_snames().empty())
      words.push_back({"-" + f->get_snames()[0], f->get_description()});
  }
  return words;
}

std::string joinWords(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
  return out;
}

// Wraps text in single quotes and replaces each inner quote with the shell's own form. With the
// bash form, it's becomes 'it'\''s'; PowerShell doubles the quote instead.
std::string singleQuoted(const std::string& text, const std::string& quoteEscape) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? quoteEscape : std::string(1, c);
  return out + "'";
}

}  // namespace

// The script offers the root's words at position 1 and afterwards picks a case by the first word,
// with no candidates for an unknown one. Doubled braces in the template are fmt's escape for
// literal ones.
std::string bashCompletion(const CLI::App& root) {
  std::string cases;
  for (const auto* sub : sortedCommands(&root))
    cases += fmt::format("    {}) words={} ;;\n", sub->get_name(),
                         singleQuoted(joinWords(wordsAfter(root, sub)), "'\\''"));
  return fmt::format(
      "# bash completion for {0}\n"
      "_{0}() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} words\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    words={1}\n"
      "  else\n"
      "  case \"${{COMP_WORDS[1]}}\" in\n{2}"
      "    *) words='' ;;\n"
      "  esac\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -F _{0} {0}\n",
      root.get_name(), singleQuoted(joinWords(wordsAfter(root, &root)), "'\\''"), cases);
}

// Reuses the bash script through zsh's bashcompinit, which has to be loaded before the script
// calls complete.
std::string zshCompletion(const CLI::App& root) {
  return fmt::format("#compdef {}\nautoload -U +X bashcompinit && bashcompinit\n{}",
                     root.get_name(), bashCompletion(root));
}

// The -f line turns off file names as candidates. Root words are offered only until a sub-command
// is typed, and each command's words only after that command was seen.
std::string fishCompletion(const CLI::App& root) {
  std::string name = root.get_name();
  std::string out = fmt::format("# fish completion for {0}\ncomplete -c {0} -f\n", name);
  for (const auto& w : wordsAfter(root, &root))
    out += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d {}\n", name,
                       singleQuoted(w.text, "\\'"), singleQuoted(w.help, "\\'"));
  for (const auto* sub : sortedCommands(&root))
    for (const auto& w : wordsAfter(root, sub))
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", name,
                         singleQuoted("__fish_seen_subcommand_from " + sub->get_name(), "\\'"),
                         singleQuoted(w.text, "\\'"), singleQuoted(w.help, "\\'"));
  return out;
}

// Builds a hash table from command name to its words, plus a list for the first position.
// CommandElements counts the program name too: "korvane ac" has two elements and a non-empty word,
// so the top list is used, while "korvane activate " has two and an empty word, so that command's
// words are used.
std::string powershellCompletion(const CLI::App& root) {
  std::string table;
  for (const auto* sub : sortedCommands(&root))
    table += fmt::format("    {} = @({})\n", singleQuoted(sub->get_name(), "''"),
                         [&] {
                           std::string items;
                           for (const auto& w : wordsAfter(root, sub))
                             items += (items.empty() ? "" : ", ") + singleQuoted(w.text, "''");
                           return items;
                         }());
  std::string top;
  for (const auto& w : wordsAfter(root, &root))
    top += (top.empty() ? "" : ", ") + singleQuoted(w.text, "''");
  return fmt::format(
      "# PowerShell completion for {0}\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "  param($wordToComplete, $commandAst, $cursorPosition)\n"
      "  $words = @{{\n{1}  }}\n"
      "  $elements = $commandAst.CommandElements\n"
      "  $candidates = @({2})\n"
      "  if ($elements.Count -gt 2 -or ($elements.Count -eq 2 -and $wordToComplete -eq '')) {{\n"
      "    $candidates = $words[$elements[1].ToString()]\n"
      "  }}\n"
      "  $candidates | Where-Object {{ $_ -like \"$wordToComplete*\" }} | ForEach-Object {{\n"
      "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      "  }}\n"
      "}}\n",
      root.get_name(), table, top);
}

}  // namespace korvane::cli
