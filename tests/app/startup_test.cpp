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
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/home");
    fs::create_directories(dir_.path() + "/tmp");
    fs::create_directories(dir_.path() + "/work");
    // A copy of each program, so "diag.log" beside it is this test's own.
    fs::copy_file(KORVANE_BIN, bin("korvane"));
    fs::copy_file(KORVANE_PROBE_BIN, bin("probe"));
  }

  std::string bin(const std::string& name) const { return dir_.path() + "/bin/" + name; }
  std::string work() const { return dir_.path() + "/work"; }

  platform::RunResult run(const std::string& program, std::vector<std::string> args,
                          const std::string& probeMode = "") {
    platform::RunOptions o;
    o.argv = {bin(program)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = work();
    o.mergeStderr = false;
    o.timeout = std::chrono::seconds(30);
    o.environment = std::vector<std::string>{
        "HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
        "PATH=/usr/bin:/bin", "KORVANE_PROBE=" + probeMode};
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // All three diagnostic logs, concatenated.
  std::string diagLogs() const {
    return slurp(dir_.path() + "/bin/diag.log") +
           slurp(dir_.path() + "/home/.korvane/logs/agent.log") +
           slurp(dir_.path() + "/tmp/korvane-crash.log");
  }

  testing::TempDir dir_;
};

TEST_F(StartupTest, UnknownCommandFailsAndLogsRedactedArguments) {
  auto r = run("korvane", {"x", "--code", "ABC", "--code=DEF"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.errorOutput, HasSubstr("Error: "));
  EXPECT_THAT(r.output, HasSubstr("unknown command"));

  std::string logs = diagLogs();
  EXPECT_THAT(logs, HasSubstr("args=[" + bin("korvane") + " x --code [redacted] --code=[redacted]]"));
  EXPECT_THAT(logs, Not(HasSubstr("ABC")));
  EXPECT_THAT(logs, Not(HasSubstr("DEF")));
  // Each of the three files got the entry.
  EXPECT_THAT(slurp(dir_.path() + "/bin/diag.log"), HasSubstr("[main] config initialized"));
  EXPECT_THAT(slurp(dir_.path() + "/home/.korvane/logs/agent.log"), HasSubstr("[main] started"));
  EXPECT_THAT(slurp(dir_.path() + "/tmp/korvane-crash.log"), HasSubstr("[main] started"));
}

TEST_F(StartupTest, ConfigurationFailuresEndWithStatusOneBeforeAnyFrontEnd) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    const char* expect;
  };
  std::vector<Case> cases = {
      {"config is a file",
       [](const std::string& w) { std::ofstream(w + "/config") << "x"; }, "创建配置目录失败: "},
      {"unparsable file",
       [](const std::string& w) {
         fs::create_directories(w + "/config");
         std::ofstream(w + "/config/conf.ini") << "justoneword\n";
       },
       "加载配置文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work());
    fs::create_directories(work());
    c.prepare(work());
    for (auto args : {std::vector<std::string>{"version"}, std::vector<std::string>{"-i"}}) {
      auto r = run("korvane", args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.output, HasSubstr("初始化配置文件失败: "));
      EXPECT_THAT(r.output, HasSubstr(c.expect));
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
  ASSERT_EQ(::stat((work() + "/config/conf.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((work() + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(StartupTest, InteractiveFlagAnywhereOpensTheMenu) {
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
  EXPECT_THAT(slurp(work() + "/config/startup.log"), HasSubstr("GUI startup failed: "));
  EXPECT_THAT(diagLogs(), HasSubstr("[main] GUI startup error path: GUI startup failed: "));

  auto ok = run("probe", {}, "gui-ok");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_THAT(diagLogs(), HasSubstr("[main] GUI handled"));
}

TEST_F(StartupTest, FaultOnTheMainThreadIsLoggedAndEndsWithStatusTwo) {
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
  for (const auto& c : cases) EXPECT_EQ(app::redactArgs(c.in), c.out);
}

}  // namespace
}  // namespace korvane
