// Start-up through real binaries: the program itself and a probe built from
// the same start-up code with front ends the test controls.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/process.h"
#include "cli/child_process.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent therefore also passes on a missing file, so pair it with one that expects text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own home, temporary, working and program folders. Nothing clears them between
// two runs within one test, so a test that needs a fresh state for each case must remove the files
// itself.
class StartupTest : public ::testing::Test {
 protected:
  // The folders come first because copy_file does not create missing parents. It throws on
  // failure, which fails the test before its body runs.
  void SetUp() override {
    fs::create_directories(binDir());
    fs::create_directories(dir_.path() + "/home");
    fs::create_directories(dir_.path() + "/tmp");
    fs::create_directories(dir_.path() + "/work");
    // A copy of each program, so "diag.log" beside it is this test's own.
    fs::copy_file(KORVANE_BIN, bin("korvane"));
    fs::copy_file(KORVANE_PROBE_BIN, bin("probe"));
    // The window's library beside both, where they look for it.
    fs::copy_file(KORVANE_GUI_MODULE, bin("korvane-gui.so"));
  }

  // The programs sit in a folder only root can change, or the window's
  // library beside them is refused.
  std::string binDir() const {
    // Without a trusted folder the programs go under the plain temporary one. Tests that never
    // open the window can still run there.
    return (trusted_.path().empty() ? dir_.path() : trusted_.path()) + "/bin";
  }
  std::string bin(const std::string& name) const { return binDir() + "/" + name; }
  std::string work() const { return dir_.path() + "/work"; }

  // HOME and TMPDIR point at the folders diagLogs() reads. Neither DISPLAY nor QT_QPA_PLATFORM is
  // listed, so a test that wants a window system has to add them.
  std::vector<std::string> environment(const std::string& probeMode) const {
    return {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
            "PATH=/usr/bin:/bin", "KORVANE_PROBE=" + probeMode};
  }

  // Runs a copied program to its end. If it cannot be run, the failure is recorded and a default
  // result returned, so the caller's own checks still execute and may fail as well.
  platform::RunResult run(const std::string& program, std::vector<std::string> args,
                          const std::string& probeMode = "", std::vector<std::string> extraEnv = {}) {
    platform::RunOptions o;
    o.argv = {bin(program)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = work();
    // The streams stay apart because tests check which one a message lands on, and the menu test
    // compares standard output as a whole.
    o.mergeStderr = false;
    o.timeout = std::chrono::seconds(30);
    o.environment = environment(probeMode);
    o.environment->insert(o.environment->end(), extraEnv.begin(), extraEnv.end());
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // All three diagnostic logs, concatenated.
  std::string diagLogs() const {
    // Missing logs add nothing here, so finding text in the result proves only that at least one
    // log has it. Where every log matters, read each file separately.
    return slurp(bin("diag.log")) +
           slurp(dir_.path() + "/home/.korvane/logs/agent.log") +
           slurp(dir_.path() + "/tmp/korvane-crash.log");
  }

  testing::TempDir dir_;
  testing::TrustedTempDir trusted_;
};

TEST_F(StartupTest, UnknownCommandFailsAndLogsRedactedArguments) {
  auto r = run("korvane", {"x", "--code", "ABC", "--code=DEF"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.errorOutput, HasSubstr("Error: "));
  EXPECT_THAT(r.output, HasSubstr("unknown command"));

  std::string logs = diagLogs();
  // The first closing bracket ends the marker and the second ends the argument list. "--code ABC"
  // loses the argument after the option, while "--code=DEF" loses only what follows the equals
  // sign.
  EXPECT_THAT(logs, HasSubstr("args=[" + bin("korvane") + " x --code [redacted] --code=[redacted]]"));
  // These two absence checks mean something only because the line above has shown that the
  // arguments were logged.
  EXPECT_THAT(logs, Not(HasSubstr("ABC")));
  EXPECT_THAT(logs, Not(HasSubstr("DEF")));
  // Each of the three files got the entry.
  EXPECT_THAT(slurp(bin("diag.log")), HasSubstr("[main] config initialized"));
  EXPECT_THAT(slurp(dir_.path() + "/home/.korvane/logs/agent.log"), HasSubstr("[main] started"));
  EXPECT_THAT(slurp(dir_.path() + "/tmp/korvane-crash.log"), HasSubstr("[main] started"));
}

TEST_F(StartupTest, ConfigurationFailuresEndWithStatusOneBeforeAnyFrontEnd) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    const char* expect;
  };
  // The first case puts a regular file where the configuration folder has to be created. The
  // second supplies a folder whose file holds a bare word, with neither a section nor a key and
  // value.
  std::vector<Case> cases = {
      {"config is a file",
       [](const std::string& w) { std::ofstream(w + "/config") << "x"; }, "创建配置目录失败: "},
      {"unparsable file",
       [](const std::string& w) {
         // The stream would silently write nothing if the folder were missing. Being a temporary,
         // it is closed at the end of its statement, before the program starts.
         fs::create_directories(w + "/config");
         std::ofstream(w + "/config/conf.ini") << "justoneword\n";
       },
       "加载配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves "config" as a file, and the second could not create its folder over
    // it.
    fs::remove_all(work());
    fs::create_directories(work());
    c.prepare(work());
    // Two cases with two argument lists make four runs, covering both a plain command and the
    // menu.
    for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"-i"}}) {
      auto r = run("korvane", args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.output, HasSubstr("初始化配置文件失败: "));
      EXPECT_THAT(r.output, HasSubstr(c.expect));
      // A successful "version" prints this text, so its absence shows the command never ran.
      EXPECT_THAT(r.output, Not(HasSubstr("Korvane ")));
    }
  }
}

TEST_F(StartupTest, VersionRunsAndCreatesPrivateConfiguration) {
  auto r = run("korvane", {"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.output, HasSubstr("Korvane "));
  EXPECT_THAT(r.output, HasSubstr("Build Time: "));
  struct stat st {};
  // An assertion, because the mode check below would otherwise read a structure that stat did not
  // fill.
  ASSERT_EQ(::stat((work() + "/config/conf.ini").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((work() + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StartupTest, InteractiveFlagAnywhereOpensTheMenu) {
  // The flag follows another word on purpose: it must win over the command "show".
  auto r = run("probe", {"show", "-i"}, "menu");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "menu ran\n");
  EXPECT_THAT(diagLogs(), HasSubstr("[main] entering interactive menu"));

  // The menu of this build is not there yet and says so.
  auto missing = run("korvane", {"--interactive"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.errorOutput, HasSubstr("interactive menu error: "));
}

TEST_F(StartupTest, GuiStartFailureIsReportedThreeWays) {
  auto r = run("korvane", {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("GUI startup failed: "));
  EXPECT_THAT(r.output, HasSubstr("\nDetailed log: config/startup.log\n"));
  EXPECT_THAT(r.errorOutput, HasSubstr("Korvane Startup Failed"));
  // The printed path is relative, so the file is looked up under the working folder given to
  // run().
  EXPECT_THAT(slurp(work() + "/config/startup.log"), HasSubstr("GUI startup failed: "));
  EXPECT_THAT(diagLogs(), HasSubstr("[main] GUI startup error path: GUI startup failed: "));

  auto ok = run("probe", {}, "gui-ok");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_THAT(diagLogs(), HasSubstr("[main] GUI handled"));
}

// Qt itself would end the process (status 2, no report) on a platform it
// cannot start; start-up finds out first and reports it like any failed start.
TEST_F(StartupTest, GuiWithoutAReachableWindowSystemEndsWithStatusOneAndItsReport) {
  std::string noServer = ":" + std::to_string(testing::Xvfb::freeDisplay());
  // The third row names no platform and still expects the xcb reason. The fourth lists two
  // platforms and expects the reason for the first; its runtime folder exists but holds no
  // compositor's socket.
  struct Case {
    std::vector<std::string> env;
    const char* why;
  } cases[] = {
      {{"QT_QPA_PLATFORM=xcb"}, "xcb: DISPLAY is not set"},
      {{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + noServer}, "xcb: cannot connect to display"},
      {{"DISPLAY=" + noServer}, "xcb: cannot connect to display"},
      {{"QT_QPA_PLATFORM=wayland;xcb", "XDG_RUNTIME_DIR=" + dir_.path()}, "wayland: no Wayland compositor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.back());
    // Otherwise a startup.log left by the previous case could satisfy the last check of this one.
    fs::remove_all(work() + "/config");
    auto r = run("korvane", {}, "", c.env);
    EXPECT_EQ(r.exitCode, 1) << r.errorOutput;
    EXPECT_THAT(r.output, HasSubstr("GUI startup failed: no window system: "));
    EXPECT_THAT(r.output, HasSubstr(c.why));
    EXPECT_THAT(r.output, HasSubstr("\nDetailed log: config/startup.log\n"));
    EXPECT_THAT(r.errorOutput, HasSubstr("Korvane Startup Failed\nGUI startup failed: no window system: "));
    EXPECT_THAT(slurp(work() + "/config/startup.log"), HasSubstr(c.why));
  }
}

// With a display the failure is also a box; the console lines and the log
// are written before it shows, and the program ends once it is closed.
TEST_F(StartupTest, GuiStartFailureShowsTheBoxWhenADisplayIsThere) {
  testing::Xvfb x(dir_.path() + "/xvfb.log");
  ASSERT_TRUE(x.ready()) << "no Xvfb: run scripts/setup.sh";
  auto env = environment("gui-fails");
  env.push_back("DISPLAY=" + x.display());
  env.push_back("QT_QPA_PLATFORM=xcb");
  // Started in the background because run() would wait for an end that comes only once the box is
  // closed. The log takes both output streams, as the checks below find text from each.
  cli::testing::ChildProcess probe({bin("probe")}, env, work(), dir_.path() + "/probe.log");
  ASSERT_TRUE(probe.started());
  bool shown = testing::waitUntil(
      [&] { return x.windowTree().find("\"Korvane Startup Failed\"") != std::string::npos; },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_TRUE(shown) << x.windowTree() << slurp(dir_.path() + "/probe.log");
  // A zero wait only asks whether the process has ended. It comes after the box was seen, so a
  // process still running is one the box holds open, and the log read next was written before any
  // closing.
  EXPECT_FALSE(probe.wait(std::chrono::seconds(0))) << "ended without waiting for the box";
  std::string printed = slurp(dir_.path() + "/probe.log");
  EXPECT_THAT(printed, HasSubstr("GUI startup failed: probe window failed\nDetailed log: config/startup.log\n"));
  EXPECT_THAT(printed, HasSubstr("Korvane Startup Failed\n"));
  EXPECT_THAT(slurp(work() + "/config/startup.log"), HasSubstr("GUI startup failed: probe window failed"));
}

// A program in a folder another account can write could be handed that
// account's library: the window is refused before anything is loaded.
TEST_F(StartupTest, WindowInAFolderOthersCanWriteIsRefused) {
  // In the fallback folder a refusal would not prove that the mode set below caused it.
  if (trusted_.path().empty()) GTEST_SKIP() << "needs a folder only root can change";
  ASSERT_EQ(::chmod(binDir().c_str(), 0777), 0);
  // LD_DEBUG=files makes the loader report on standard error each library it loads. The folder's
  // mode is restored before any check.
  auto r = run("korvane", {}, "", {"LD_DEBUG=files", "QT_QPA_PLATFORM=xcb"});
  ::chmod(binDir().c_str(), 0755);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("GUI startup failed: GUI library: " + binDir() + " "));
  EXPECT_THAT(r.errorOutput, Not(HasSubstr("libQt6")));
}

// Qt is loaded when the window starts and only then: the dynamic loader's
// own account of every library it loads.
TEST_F(StartupTest, CommandsTheMenuAndTheDaemonNeverLoadQt) {
  for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"help"},
                    std::vector<std::string>{"-i"}, std::vector<std::string>{"daemon"}}) {
    SCOPED_TRACE(args[0]);
    // No status is checked, since "-i" ends with 1 in this build and only the loading matters.
    auto r = run("korvane", args, "", {"LD_DEBUG=files"});
    // Proves the loader's report is there; without it the absence checks below would pass on empty
    // output.
    EXPECT_THAT(r.errorOutput, HasSubstr("file=libc.so.6"));
    EXPECT_THAT(r.errorOutput, Not(HasSubstr("libQt6")));
    EXPECT_THAT(r.errorOutput, Not(HasSubstr("korvane-gui.so")));
    EXPECT_THAT(r.errorOutput, Not(HasSubstr("file=/proc/self/fd/")));
  }
  // The window's library is loaded through the descriptor it was checked on.
  auto window = run("korvane", {}, "", {"LD_DEBUG=files", "QT_QPA_PLATFORM=xcb"});
  // The counterpart to the loop: the same search texts do appear once the window starts. This run
  // has no DISPLAY, yet Qt is already loaded when that is found out.
  EXPECT_THAT(window.errorOutput, HasSubstr("file=/proc/self/fd/"));
  EXPECT_THAT(window.errorOutput, HasSubstr("libQt6Widgets"));
}

TEST_F(StartupTest, FaultOnTheMainThreadIsLoggedAndEndsWithStatusTwo) {
  // An argument keeps the probe on the command path; the next test passes none and so takes the
  // window path.
  auto r = run("probe", {"anything"}, "fault");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.errorOutput, HasSubstr("probe fault on the main thread"));
  std::string logs = diagLogs();
  EXPECT_THAT(logs, HasSubstr("[main] panic: probe fault on the main thread\n"));
}

TEST_F(StartupTest, FaultInTheLoopBesideTheGuiEndsTheProcess) {
  auto r = run("probe", {}, "loop-fault");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.errorOutput, HasSubstr("probe fault in the heartbeat loop"));
}

TEST_F(StartupTest, MistypedCodeOptionsKeepTheCodeOutOfTheLogs) {
  // A single dash, a missing letter and a capital. Each check includes the option's spelling, so
  // an entry from an earlier round cannot satisfy it.
  for (std::string option : {"-code", "--cod", "--Code"}) {
    auto r = run("korvane", {"activate", "--url", "http://127.0.0.1:9", option, "SECRET-PAIR-CODE"});
    EXPECT_EQ(r.exitCode, 1) << option;
    EXPECT_THAT(diagLogs(), HasSubstr(option + " [redacted]")) << option;
    EXPECT_THAT(diagLogs(), Not(HasSubstr("SECRET-PAIR-CODE"))) << option;
  }
}

TEST(RedactArgs, HidesEveryPairingCode) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // A value is hidden after "--code" and near misses such as "--cdoe" or "--codex". In "--code
  // --code=X" the second argument is handled as an option of its own, but in "--code --code" it
  // counts as the value and is hidden. A trailing "--code" has nothing to hide. "--code-stdin",
  // "--cert", "--config" and the bare word "code" leave their neighbours readable.
  std::vector<Case> cases = {
      {{"k", "x", "--code", "ABC", "--code=DEF"}, {"k", "x", "--code", "[redacted]", "--code=[redacted]"}},
      {{"k", "activate", "--code"}, {"k", "activate", "--code"}},
      {{"k", "--code", "--code=X"}, {"k", "--code", "--code=[redacted]"}},
      {{"k", "--code", "--code"}, {"k", "--code", "[redacted]"}},
      {{"k", "-code", "A"}, {"k", "-code", "[redacted]"}},
      {{"k", "--cod", "A"}, {"k", "--cod", "[redacted]"}},
      {{"k", "--codex", "A"}, {"k", "--codex", "[redacted]"}},
      {{"k", "---Code", "A"}, {"k", "---Code", "[redacted]"}},
      {{"k", "--cdoe=A"}, {"k", "--cdoe=[redacted]"}},
      {{"k", "-cod=A", "--url", "U"}, {"k", "-cod=[redacted]", "--url", "U"}},
      {{"k", "--code-stdin", "--url", "U"}, {"k", "--code-stdin", "--url", "U"}},
      {{"k", "--cert", "C", "--key", "K"}, {"k", "--cert", "C", "--key", "K"}},
      {{"k", "--config", "C", "-h"}, {"k", "--config", "C", "-h"}},
      {{"k", "code", "A"}, {"k", "code", "A"}},
  };
  // Whole lists are compared, so a dropped, added or reordered argument fails too.
  for (const auto& c : cases) EXPECT_EQ(app::redactArgs(c.in), c.out);
}

}  // namespace
}  // namespace korvane
