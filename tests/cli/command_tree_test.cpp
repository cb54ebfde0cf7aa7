/*
 * Runs the command tree in process through the fixture's execute and checks both the returned
 * status and the exact streams the text went to. Help, version, approval mode and completion are
 * checked on success, while two parameterized suites cover failures: calls refused with a usage
 * text, and work that fails with a bare message. Each test starts in a fresh directory, but
 * execute calls within one test share it, which the approval mode steps depend on. The bash
 * completion test goes one step further and runs the generated script in a real shell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/approval.h"
#include "cli/cli_fixture.h"
#include "platform/process.h"

namespace korvane::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must stay sorted by name: the root help test looks for each entry after the one before it, so a
// misplaced name here fails that test.
const std::vector<std::string> kCommands = {"activate", "approval-mode", "completion",
                                            "daemon",   "help",          "version"};

class CommandTreeTest : public testing::CliTest {
 protected:
  // No value, so a pairing code set in the environment of whoever runs the tests cannot change the
  // outcome of ActivateWithoutCode.
  korvane::testing::ScopedEnvVar pairCode_{"BRISVAL_PAIR_CODE", std::nullopt};
};

TEST_F(CommandTreeTest, RootHelpListsCommandsSortedByNameThenOptions) {
  // No arguments at all counts as a request for help, so the empty list must succeed just like the
  // three explicit forms.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"help"}}) {
    auto r = execute(args, {"7.7", ""});
    ASSERT_TRUE(r.status);
    EXPECT_THAT(r.out, StartsWith("Korvane 7.7 "));
    size_t at = r.out.find("Available Commands:");
    ASSERT_NE(at, std::string::npos);
    for (const auto& name : kCommands) {
      // Searching from the previous match is what checks the order: if version were printed above
      // help, the search for it would start past its line and find nothing. The leading line break
      // and trailing space keep a name inside a description from matching.
      size_t next = r.out.find("\n  " + name + " ", at);
      ASSERT_NE(next, std::string::npos) << name;
      at = next;
    }
    EXPECT_GT(r.out.find("Flags:\n  -h, --help"), at);
    // The number of spaces is left open because it depends on how the column is padded.
    EXPECT_THAT(r.out, ContainsRegex("\n  version +显示版本信息\n"));
  }
}

TEST_F(CommandTreeTest, EveryCommandHasHelpAndTheHelpCommandShowsTheSame) {
  // A two-word path, so that help for a nested command is covered as well as for the top-level
  // ones.
  std::vector<std::vector<std::string>> paths = {{"completion", "bash"}};
  for (const auto& name : kCommands) paths.push_back({name});
  for (const auto& path : paths) {
    std::string line = "korvane";
    for (const auto& p : path) line += " " + p;
    std::vector<std::string> viaHelp = {"help"};
    viaHelp.insert(viaHelp.end(), path.begin(), path.end());
    auto shown = execute(viaHelp);
    ASSERT_TRUE(shown.status) << line;
    // The trailing space means something must follow the command path, as in "korvane completion
    // [command]".
    EXPECT_THAT(shown.out, HasSubstr("Usage:\n  " + line + " ")) << line;
    for (const char* flag : {"-h", "--help"}) {
      auto args = path;
      args.push_back(flag);
      auto r = execute(args);
      ASSERT_TRUE(r.status) << line << " " << flag;
      // Compares the whole text, so the flag forms and the help command may not differ even in
      // spacing.
      EXPECT_EQ(r.out, shown.out) << line << " " << flag;
    }
  }
}

TEST_F(CommandTreeTest, ActivateShowsItsOptionsSorted) {
  auto r = execute({"activate", "--help"});
  EXPECT_THAT(r.out, StartsWith("Connect this host using a one-time pairing code from the website\n"));
  std::vector<std::string> lines = {
      "      --code string              One-time pairing code; alternatively use BRISVAL_PAIR_CODE",
      "      --code-stdin               Read pairing code from stdin to keep it out of command history",
      "  -h, --help                     help for activate",
      "      --hostname string          Host display name",
      "      --require-local-approval   Require local site approval before remote deployment "
      "(approval_mode=local)",
      "      --url string               Brisval server URL (required)"};
  // Each search starts at the previous match, so the lines must appear in this order, though other
  // text may stand between them. The added line break pins the end of each description.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t next = r.out.find(l + "\n", at);
    ASSERT_NE(next, std::string::npos) << l;
    at = next;
  }
}

// message needs to occur only somewhere in the error text, whereas usageLine must be the complete
// first line under "Usage:".
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
  std::string usageLine;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it has
// to stay in the same namespace as the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrorTest : public CommandTreeTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ParseErrorTest, PrintsErrorAndUsageOnStandardErrorAndReturnsIt) {
  auto r = execute(GetParam().args);
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr(GetParam().message));
  // Anchored at the start, so nothing may be printed before the error; what follows the usage line
  // is left unchecked.
  EXPECT_THAT(r.err, StartsWith("Error: " + r.status.error().text() + "\nUsage:\n  " +
                                GetParam().usageLine + "\n"));
  EXPECT_EQ(r.out, "");
}

// The generator at the end turns each name into part of the test name, so names must be unique and
// made of letters, digits or underscores. Cases that give --url do so to get past the "--url is
// required" refusal and reach the one they are about.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseErrorTest,
    ::testing::Values(
        ErrorCase{"UnknownCommand", {"nosuch"}, "unknown command \"nosuch\" for \"korvane\"",
                  "korvane [command]"},
        ErrorCase{"UnknownRootFlag", {"--bogus"}, "--bogus", "korvane [command]"},
        ErrorCase{"ActivateWithoutUrl", {"activate"}, "--url is required",
                  "korvane activate [flags]"},
        ErrorCase{"ActivateUnknownFlag", {"activate", "--url", "http://127.0.0.1:1", "--bogus"},
                  "--bogus", "korvane activate [flags]"},
        ErrorCase{"ActivateUrlWithoutValue", {"activate", "--url"}, "--url",
                  "korvane activate [flags]"},
        ErrorCase{"ApprovalModeTwoArguments", {"approval-mode", "auto", "local"},
                  "accepts at most 1 arg(s), received 2",
                  "korvane approval-mode [auto|local] [flags]"},
        ErrorCase{"UnknownShell", {"completion", "tcsh"},
                  "unknown command \"tcsh\" for \"korvane completion\"",
                  "korvane completion [command]"},
        ErrorCase{"UnknownHelpTopic", {"help", "nosuch"}, "unknown help topic \"nosuch\"",
                  "korvane help [command] [flags]"},
        ErrorCase{"VersionUnknownFlag", {"version", "-x"}, "-x", "korvane version [flags]"},
        // Calls refused by the command itself.
        ErrorCase{"ListCertsWithoutTarget", {"pfsense", "list-certs"},
                  "--target is required (e.g. edge-fw)", "korvane pfsense list-certs [flags]"},
        ErrorCase{"PfSenseAddPasswordWithoutSSH", {"pfsense", "add", "--name", "gw", "--password-auth"},
                  "--password-auth requires --ssh", "korvane pfsense add [flags]"},
        ErrorCase{"ActivateWithoutCode", {"activate", "--url", "http://127.0.0.1:1"},
                  "URL and pairing code are required", "korvane activate [flags]"}),
    [](const auto& p) { return std::string(p.param.name); });

// before prepares files for the case. It runs in the test body, after SetUp, so it already works
// in the temporary directory.
struct RunTimeCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void()> before;
  std::string message;  // empty: whatever the failure says
};
void PrintTo(const RunTimeCase& c, std::ostream* os) { *os << c.name; }

class RunTimeErrorTest : public CommandTreeTest, public ::testing::WithParamInterface<RunTimeCase> {};

// A failure of the work, not of the call: the message alone, no usage.
TEST_P(RunTimeErrorTest, PrintsOnlyTheMessageOnStandardErrorAndReturnsIt) {
  // Cases written with {} hold an empty function, and calling one would throw
  // std::bad_function_call.
  if (GetParam().before) GetParam().before();
  auto r = execute(GetParam().args);
  ASSERT_FALSE(r.status);
  if (!GetParam().message.empty()) EXPECT_EQ(r.status.error().text(), GetParam().message);
  // An exact match, unlike the prefix check for refused calls: a usage text or any further line
  // after the message fails it.
  EXPECT_EQ(r.err, "Error: " + r.status.error().text() + "\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RunTimeErrorTest,
    ::testing::Values(
        RunTimeCase{"ApprovalModeWrongCase", {"approval-mode", "Auto"}, {},
                    "approval_mode must be auto or local"},
        RunTimeCase{"ApprovalModeWithAnUnreadableRegistry",
                    {"approval-mode", "local"},
                    [] {
                      std::filesystem::create_directories("config");
                      // The temporary stream is destroyed at the end of this statement, which
                      // writes and closes the file before the command runs.
                      std::ofstream("config/nginx-bindings.json") << "not json";
                    },
                    ""},
        RunTimeCase{"BackupsWithoutABinding", {"nginx-backups", "--domain", "a.test"}, {},
                    "no authorized binding"},
        RunTimeCase{"RollbackWithoutAccept",
                    {"nginx-rollback", "--domain", "a.test", "--backup", ".ssl-backup-1"}, {},
                    "请用 nginx-backups 检查备份后传 --accept"},
        RunTimeCase{"ListCertsOfAnUnknownDevice", {"pfsense", "list-certs", "--target", "nope"}, {},
                    "pfSense \"nope\" not found; run pfsense add first"}),
    [](const auto& p) { return std::string(p.param.name); });

constexpr const char* kAutoLine = "当前授权方式：auto（扫描到的网站可在网页上直接勾选启用）\n";
constexpr const char* kLocalLine =
    "当前授权方式：local（需在本机运行 nginx-authorize / nginx-plan / iis-register / "
    "pem-register 授权）\n";

// The steps run in order against one configuration, so each sees what the earlier ones left. The
// first shows that a fresh configuration means local, and the query after the refused "Auto" shows
// that the mode is still auto.
TEST_F(CommandTreeTest, ApprovalModePrintsAndSwitches) {
  struct Step {
    std::vector<std::string> args;
    bool ok;
    std::string out;
  };
  for (const auto& s : std::vector<Step>{{{"approval-mode"}, true, kLocalLine},
                                         {{"approval-mode", "auto"}, true, kAutoLine},
                                         {{"approval-mode"}, true, kAutoLine},
                                         {{"approval-mode", "Auto"}, false, ""},
                                         {{"approval-mode"}, true, kAutoLine},
                                         {{"approval-mode", "local"}, true, kLocalLine}}) {
    auto r = execute(s.args);
    EXPECT_EQ(static_cast<bool>(r.status), s.ok) << s.args.back();
    EXPECT_EQ(r.out, s.out) << s.args.back();
  }
  // Reads the mode through the agent rather than from printed text, so the last switch must have
  // taken effect beyond the command's own output.
  EXPECT_EQ(agent::ApprovalMode(), "local");
}

TEST_F(CommandTreeTest, VersionPrintsUnknownForEmptyTexts) {
  EXPECT_EQ(execute({"version"}, {"", ""}).out,
            "Korvane unknown\nBuild Time: unknown\n项目地址: https://korvane.example/\n");
  // The extra word must neither fail the call nor show up in the output.
  EXPECT_EQ(execute({"version", "ignored"}, {"2026.1", "2026-01-02T03:04:05Z"}).out,
            "Korvane 2026.1\nBuild Time: 2026-01-02T03:04:05Z\n项目地址: https://korvane.example/\n");
}

TEST_F(CommandTreeTest, CompletionScriptsNameEveryCommandAndTheModes) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = execute({"completion", shell});
    ASSERT_TRUE(r.status) << shell;
    for (const auto& name : kCommands) EXPECT_THAT(r.out, HasSubstr(name)) << shell;
    // Flags of activate and the values of approval-mode, so a script that knows only the command
    // names is not enough.
    for (const char* word : {"--url", "--code-stdin", "--require-local-approval", "auto", "local"})
      EXPECT_THAT(r.out, HasSubstr(word)) << shell;
  }
}

TEST_F(CommandTreeTest, BashCompletionCompletesCommandsOptionsAndModes) {
  std::string script = execute({"completion", "bash"}).out;
  struct Case {
    std::string words;
    int cword;
    std::string want;
  };
  // cword is the index of the word being completed, counting korvane as 0: in "korvane
  // approval-mode lo" index 2 is "lo", which completes to local. "ap" leaves out activate, and
  // "--code-" leaves out --code.
  for (const auto& c : std::vector<Case>{{"korvane ap", 1, "approval-mode"},
                                         {"korvane approval-mode lo", 2, "local"},
                                         {"korvane activate --code-", 2, "--code-stdin"},
                                         {"korvane completion z", 2, "zsh"}}) {
    platform::RunOptions o;
    // Sets by hand the variables bash fills in before it calls a completion function. words is
    // unquoted, so bash splits it at the spaces into array elements. Joining COMPREPLY with [*]
    // puts all candidates on one line, so a single extra candidate makes the comparison fail.
    o.argv = {"/bin/bash", "-c",
              script + "\nCOMP_WORDS=(" + c.words + "); COMP_CWORD=" + std::to_string(c.cword) +
                  "; _korvane; echo \"${COMPREPLY[*]}\""};
    auto r = platform::runProcess(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, c.want + "\n") << c.words;
  }
}

}  // namespace
}  // namespace korvane::cli
