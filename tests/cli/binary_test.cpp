// The real program against the server double: pairing, the daemon's
// heartbeats and signals, and tasks that end without a deployment.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/result_queue.h"
#include "cli/child_process.h"
#include "cli/cli_fixture.h"
#include "config/ini.h"
#include "nginx/instance/locator.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"
#include "support/wait_until.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::kActivatePath;
using korvane::testing::kDeployCertPath;
using korvane::testing::kDeployResultPath;
using korvane::testing::kHeartbeatPath;
using korvane::testing::MirvoDouble;
using testing::ChildProcess;
using testing::readText;

constexpr const char* kStartLine = "korvane daemon 已启动 (按 Ctrl+C 退出)";
const activation::ActivateResponse kCreds{"kid-1", "secret-1", 5};

// Each test gets its own folder with a copy of the program, a home, a temp and a working folder,
// and its own server double. run() is for commands that end by themselves, startDaemon() and
// stop() for one that runs on; both use the same base environment and working folder, so a daemon
// finds what pair() stored.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.path() + "/" + d);
    // A copy of the program, so "diag.log" beside it is this test's own.
    fs::copy_file(KORVANE_BIN, bin());
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  std::string work(const std::string& name = "") const { return dir_.path() + "/work/" + name; }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    // withHungNginx replaces the PATH entry by comparing the whole string, so the two spellings
    // must stay the same.
    std::vector<std::string> env = {"HOME=" + dir_.path() + "/home",
                                    "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  platform::RunResult run(std::vector<std::string> args, std::string input = "",
                          std::vector<std::string> extraEnv = {}) {
    platform::RunOptions o;
    o.argv = {bin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = work();
    o.mergeStderr = false;
    o.timeout = 60s;
    o.input = std::move(input);
    o.environment = environment(std::move(extraEnv));
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A run without a result has failed the test already; the default value lets the caller go on
    // without a check of its own.
    return r.value_or(platform::RunResult{});
  }

  void pair() {
    server_->acceptCode("AB12", kCreds);
    auto r = run({"activate", "--url", server_->url(), "--code", "AB12"});
    ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  }

  std::unique_ptr<ChildProcess> startDaemon() {
    // Output goes to a file, which a test can read while the daemon still runs, for instance to
    // explain a wait that ran out.
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{bin(), "daemon"},
                                                environment(), work(), daemonOutput());
    EXPECT_TRUE(child->started());
    return child;
  }
  std::string daemonOutput() const { return dir_.path() + "/daemon.out"; }

  // Polls until done() holds; false after the limit.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return korvane::testing::waitUntil(done, limit);
  }

  void stop(ChildProcess& daemon) {
    // An orderly stop: the daemon has 15 seconds after SIGTERM and must end with status 0.
    daemon.signal(SIGTERM);
    auto status = daemon.wait(15s);
    ASSERT_TRUE(status) << "daemon still running after SIGTERM";
    EXPECT_EQ(*status, 0);
  }

  std::vector<activation::DeployResultRequest> resultsFor(int64_t taskId) const {
    std::vector<activation::DeployResultRequest> out;
    // Repeated results for one task are all kept, so a test can tell one answer from two.
    for (const auto& r : server_->results())
      if (r.TaskId == taskId) out.push_back(r);
    return out;
  }

  // Every file the program logs to.
  std::string logs() const {
    return readText(dir_.path() + "/bin/diag.log") +
           readText(dir_.path() + "/home/.korvane/logs/agent.log") +
           readText(dir_.path() + "/tmp/korvane-crash.log") + readText(work("config/startup.log"));
  }

  std::string conf() const { return readText(work("config/conf.ini")); }

  korvane::testing::TempDir dir_;
  std::unique_ptr<MirvoDouble> server_;
};

// The output without the nginx discovery's lines, which depend on the host.
std::string withoutNginxReports(const std::string& output) {
  std::string kept;
  std::istringstream in(output);
  // getline drops the line break and it is put back, so kept lines stay as they were. The "Host
  // connected" and "Auto mode" lines remain; a "Found nginx 1.24.0" line between them goes.
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("nginx: ") && !line.starts_with("Found nginx ")) kept += line + "\n";
  return kept;
}

class ActivateCodeInLogsTest : public BinaryTest,
                               public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ActivateCodeInLogsTest, StoresThePairingInOrderPrivatelyAndLogsNoCode) {
  server_->acceptCode("AB12", kCreds);
  // The extra slash must be gone from the stored address, which is compared with the plain one
  // below.
  std::vector<std::string> args = {"activate", "--url", server_->url() + "/"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  auto r = run(args);
  ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(withoutNginxReports(r.output),
            "Host connected (hostId=5).\nAuto mode: sites appear in the web console while daemon "
            "is running; select them to enable deployment.\n");

  std::string text = conf();
  auto doc = config::IniDocument::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("third.mirvo", "api_url"), server_->url());
  EXPECT_EQ(doc->get("third.mirvo", "key_id"), "kid-1");
  EXPECT_EQ(doc->get("third.mirvo", "key_secret"), "secret-1");
  EXPECT_EQ(doc->get("", "is_init"), "1");
  EXPECT_EQ(doc->get("", "hostname"), platform::hostName());
  EXPECT_EQ(doc->get("", "approval_mode"), "auto");
  // Each section keeps its keys in the order they were first written.
  size_t at = 0;
  // Each search starts where the last key was found, so a key that stands earlier in the file than
  // its predecessor is not found.
  for (const char* key : {"is_init", "hostname", "approval_mode", "[third.mirvo]", "api_url",
                          "key_id", "key_secret"}) {
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  struct stat st {};
  ASSERT_EQ(::stat(work("config/conf.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string logged = logs();
  // The mark shows that something was logged in the code's place. Without this check, the ones
  // below would also pass on empty logs.
  EXPECT_THAT(logged, HasSubstr("[redacted]"));
  for (const char* code : {"ab 12", "AB12", "ab12"}) EXPECT_THAT(logged, Not(HasSubstr(code)));
}

INSTANTIATE_TEST_SUITE_P(CodeForms, ActivateCodeInLogsTest,
                         ::testing::Values(std::vector<std::string>{"--code", "ab 12"},
                                           std::vector<std::string>{"--code=ab 12"}),
                         [](const auto& p) {
                           // One argument is the joined form --code=value, two are the option and
                           // its value apart.
                           return p.param.size() == 1 ? "JoinedValue" : "SeparateValue";
                         });

TEST_F(BinaryTest, PairingPointsABareReloadCommandAtTheNginxFound) {
  std::filesystem::create_directories(work("config"));
  // A bare program name leaves the choice to PATH; pairing swaps in the full path if it finds an
  // nginx.
  std::ofstream(work("config/conf.ini")) << "restart_cmd = nginx -s reload\n";
  pair();
  // The host's own nginx binary, when this machine has one in a usual place.
  const std::string found = nginx::DetectNginxExecutable();
  auto doc = config::IniDocument::parse(conf());
  ASSERT_TRUE(doc);
  // The expected text follows the host: with /usr/sbin/nginx found, the command is
  // "/usr/sbin/nginx" -s reload. The quotes keep a path with blanks one word.
  EXPECT_EQ(doc->get("", "restart_cmd"),
            found.empty() ? "nginx -s reload" : "\"" + found + "\" -s reload");
}

TEST_F(BinaryTest, RefusedCodeFailsClearlyAndStoresNoPairing) {
  server_->acceptCode("AB12", kCreds);
  auto r = run({"activate", "--url", server_->url(), "--code", "ZZ99"});
  EXPECT_EQ(r.exitCode, 1);
  // The server's refusal is no usage error: the message is not buried under the flags.
  EXPECT_THAT(r.errorOutput, HasSubstr("Error: activation failed: invalid or used pairing code\n"));
  EXPECT_THAT(r.errorOutput, Not(HasSubstr("Usage:")));
  EXPECT_EQ(r.output, "activation failed: invalid or used pairing code\n");
  EXPECT_THAT(conf(), Not(HasSubstr("third.mirvo")));
  EXPECT_THAT(conf(), Not(HasSubstr("is_init")));
}

// One way of supplying the code: args follow the address on the command line, input is fed to
// standard input and env is added to the environment.
struct CodeSourceCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> env;
  std::string error;  // empty: pairing succeeds
};
void PrintTo(const CodeSourceCase& c, std::ostream* os) { *os << c.name; }

class CodeSourceTest : public BinaryTest, public ::testing::WithParamInterface<CodeSourceCase> {};

TEST_P(CodeSourceTest, TakesTheCodeFromTheRightPlace) {
  // WIN1 is the only code accepted. A case that took the code from the wrong source would send
  // ENV9 or OPT9 and be refused.
  server_->acceptCode("WIN1", kCreds);
  std::vector<std::string> args = {"activate", "--url", server_->url()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto r = run(args, GetParam().input, GetParam().env);
  if (GetParam().error.empty()) {
    EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
    EXPECT_THAT(conf(), HasSubstr("key_id"));
  } else {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.errorOutput, HasSubstr("Error: " + GetParam().error));
    // These errors arise before pairing starts, so the server must not have seen an activation
    // request.
    EXPECT_TRUE(server_->requests(kActivatePath).empty());
  }
}

// With --code-stdin the first line is the only source: end of input or a blank line is an error
// even if --code holds a good value. The line may have up to 64 KiB: 65,532 blanks and win1 make
// exactly 65,536 bytes and pass, 65,536 blanks and WIN1 make 65,540 and fail. Text after the line
// break is ignored, and a last line needs no break.
INSTANTIATE_TEST_SUITE_P(
    Sources, CodeSourceTest,
    ::testing::Values(
        CodeSourceCase{"OptionWinsOverEnvironment", {"--code", "win1"}, "", {"BRISVAL_PAIR_CODE=ENV9"}, ""},
        CodeSourceCase{"EnvironmentWhenNoOption", {}, "", {"BRISVAL_PAIR_CODE=w i n 1"}, ""},
        CodeSourceCase{"StdinLineWinsOverBoth", {"--code-stdin", "--code", "OPT9"}, "win1\nrest\n",
                       {"BRISVAL_PAIR_CODE=ENV9"}, ""},
        CodeSourceCase{"StdinLineLongerThanTheBuffer", {"--code-stdin"},
                       std::string(5000, ' ') + "win1\n", {}, ""},
        CodeSourceCase{"StdinWithoutLineBreak", {"--code-stdin"}, "WIN1", {}, ""},
        CodeSourceCase{"EmptyStdinIsEndOfInput", {"--code-stdin", "--code", "WIN1"}, "", {},
                       "read pairing code from stdin: EOF"},
        CodeSourceCase{"BlankStdinLineReplacesTheOption", {"--code-stdin", "--code", "WIN1"}, " \n",
                       {}, "URL and pairing code are required"},
        CodeSourceCase{"NoCodeAnywhere", {}, "", {}, "URL and pairing code are required"},
        CodeSourceCase{"StdinLineLongerThan64KiB", {"--code-stdin", "--code", "WIN1"},
                       std::string(64 * 1024, ' ') + "WIN1", {},
                       "read pairing code from stdin: line too long"},
        CodeSourceCase{"StdinLineOf64KiB", {"--code-stdin"},
                       std::string(64 * 1024 - 4, ' ') + "win1\nrest", {}, ""}),
    [](const auto& param) { return param.param.name; });

TEST_F(BinaryTest, DaemonOnUnpairedHostSaysSoAndExits0) {
  auto r = run({"daemon"});
  EXPECT_EQ(r.exitCode, 0);
  // The output is compared whole, so the daemon ends by itself without the shutdown message a
  // signal brings.
  EXPECT_EQ(r.output, std::string(kStartLine) + "\n");
  EXPECT_THAT(r.errorOutput, HasSubstr("[heartbeat] not activated; loop will not start"));
}

TEST_F(BinaryTest, DaemonSendsSignedHeartbeatsAtTheClampedIntervalAndStopsOnSigterm) {
  pair();
  server_->setHeartbeatInterval(3);
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return server_->requests(kHeartbeatPath).size() >= 2; }));
  stop(*daemon);

  auto beats = server_->requests(kHeartbeatPath);
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_TRUE(beats[i].tokenValid) << beats[i].tokenProblem;
    EXPECT_EQ(beats[i].keyId, "kid-1");
    auto body = nlohmann::json::parse(beats[i].body);
    // The platform field says windows even here, where the program runs under a POSIX system; the
    // host's own system name goes in system.osName.
    EXPECT_EQ(body["platform"], "windows");
    EXPECT_EQ(body["deployProtocolVersion"], 3);
    EXPECT_EQ(body["capabilities"],
              nlohmann::json({"auto-discovery", "managed-include", "http-01", "pfsense"}));
    EXPECT_EQ(body["system"]["osName"], platform::osName());
    EXPECT_EQ(body["system"]["arch"], "amd64");
    // 3 s from the server is raised to the 5 s floor.
    if (i > 0) {
      // One second less than the floor allows for delays in delivery; an interval of 3 s would
      // still fail.
      EXPECT_GE(beats[i].at - beats[i - 1].at, 4s);
    }
  }
  std::string out = readText(daemonOutput());
  EXPECT_THAT(out, HasSubstr(kStartLine));
  EXPECT_THAT(out, HasSubstr("正在优雅退出..."));
  EXPECT_THAT(out, HasSubstr("[heartbeat] interval updated to 5s by server"));
}

// The environment with a fake nginx first on PATH, in dir, whose `-T` hangs
// in a sleep that carries marker as its argument.
std::vector<std::string> withHungNginx(std::vector<std::string> env, const std::string& dir,
                                       const std::string& marker) {
  fs::create_directories(dir + "/prefix");
  korvane::testing::writeAll(dir + "/nginx.conf", "events {}\n");
  // The script pads its arguments with blanks, so -V and -T match as whole words at any position.
  // The version and paths go to standard error, as nginx itself writes them. exec puts sleep in
  // the script's place, so the process with the marker is the one that was started, with no shell
  // around it.
  korvane::testing::writeAll(
      dir + "/nginx",
      "#!/bin/sh\ncase \" $* \" in\n"
      "  *\" -V \"*) echo 'nginx version: nginx/1.24.0' >&2\n"
      "    echo 'configure arguments: --prefix=" + dir + "/prefix --conf-path=" + dir +
          "/nginx.conf' >&2 ;;\n"
      "  *\" -T \"*) exec /bin/sleep " + marker + " ;;\n"
      "esac\n");
  fs::permissions(dir + "/nginx", fs::perms(0755));
  // The fake's folder comes first, so a search of PATH finds it ahead of the host's nginx.
  std::replace(env.begin(), env.end(), std::string("PATH=/usr/bin:/bin"),
               "PATH=" + dir + ":/usr/bin:/bin");
  return env;
}

// A discovery pass stuck in `nginx -T` when SIGTERM comes after the loop has
// started: the daemon ends that run before it exits, so no run it started is
// left behind. Three stops, since whether a run could outlive the exit
// depends on timing.
TEST_F(BinaryTest, DaemonStoppedDuringAHungNginxScanLeavesNoRunBehind) {
  korvane::testing::TrustedTempDir nginx;
  if (nginx.path().empty()) GTEST_SKIP() << "no folder the nginx trust check accepts";
  // sleep accepts this as a number, and the process id keeps other test runs' processes out of the
  // search. With id 4321 it is 3600.4321, a little over an hour and far longer than the waits
  // below.
  const std::string marker = "3600." + std::to_string(::getpid());
  const std::vector<std::string> env = withHungNginx(environment(), nginx.path(), marker);
  pair();

  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    // The double keeps the heartbeats of earlier passes, so a new one is known only by comparing
    // with the count before the start.
    const size_t beats = server_->requests(kHeartbeatPath).size();
    ChildProcess daemon({bin(), "daemon"}, env, work(), daemonOutput());
    ASSERT_TRUE(daemon.started());
    // The scan hangs and the loop has started beside it.
    ASSERT_TRUE(waitUntil([&] {
      return !korvane::testing::processesWithArgument(marker).empty() &&
             server_->requests(kHeartbeatPath).size() > beats;
    })) << readText(daemonOutput());
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(15s), 0);
    auto left = korvane::testing::processesWithArgument(marker);
    // Leftovers are killed before the check can fail, or the next pass would take them for its own
    // hung scan and the sleeps would stay for an hour.
    for (int pid : left) ::kill(pid, SIGKILL);
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

// Nothing the daemon can do outlives a SIGKILL: its runs end with it.
TEST_F(BinaryTest, DaemonKilledDuringAHungNginxScanLeavesNoRunBehind) {
  korvane::testing::TrustedTempDir nginx;
  if (nginx.path().empty()) GTEST_SKIP() << "no folder the nginx trust check accepts";
  // A different number from the test above keeps the two tests' runs apart within one process.
  const std::string marker = "3601." + std::to_string(::getpid());
  pair();
  ChildProcess daemon({bin(), "daemon"}, withHungNginx(environment(), nginx.path(), marker), work(),
                      daemonOutput());
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(waitUntil([&] { return !korvane::testing::processesWithArgument(marker).empty(); }))
      << readText(daemonOutput());
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(15s));
  // The kernel ends the run once the daemon is gone; give it a moment.
  bool ended = waitUntil([&] { return korvane::testing::processesWithArgument(marker).empty(); }, 5s);
  // Searched again so that a run that did not end is cleared away; ended already holds the
  // verdict.
  for (int pid : korvane::testing::processesWithArgument(marker)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended);
}

// A stop in the first moments, once the program runs but long before the
// daemon listens for one (its first log line), still ends it as a stop:
// status 0, not killed.
TEST_F(BinaryTest, DaemonStoppedAtItsFirstLogLineEndsWithStatus0) {
  pair();
  const std::string log = dir_.path() + "/bin/diag.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // The log of the attempt before already holds [main] and would end the wait at once.
    fs::remove(log);
    ChildProcess daemon({bin(), "daemon"}, environment(), work(), daemonOutput());
    ASSERT_TRUE(daemon.started());
    auto end = std::chrono::steady_clock::now() + 20s;
    // No pause between reads: the signal should follow the first line as closely as possible.
    // After 20 seconds it is sent anyway.
    while (readText(log).find("[main]") == std::string::npos && std::chrono::steady_clock::now() < end) {
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(15s), 0) << readText(daemonOutput());
  }
}

// Without a thread for its stop handler the daemon could not be stopped: it
// says so and ends with status 1 instead of a fatal fault. Each thread's
// stack is the stack limit, which the address space limit leaves no room
// for, so no thread can start.
TEST_F(BinaryTest, DaemonWhoseStopHandlerCannotStartFailsCleanly) {
  pair();
  platform::RunOptions o;
  // The shell counts in KiB: a 4 GiB stack limit against 2 GiB of address space. Status 77 means a
  // limit could not be set and cannot be confused with the status 1 expected of the daemon. exec
  // keeps the limits and replaces the shell with the daemon.
  o.argv = {"/bin/sh", "-c",
            "ulimit -s 4194304 && ulimit -v 2097152 || exit 77; exec \"$0\" daemon", bin()};
  o.workingDir = work();
  o.mergeStderr = false;
  o.timeout = 60s;
  o.environment = environment();
  auto r = platform::runProcess(o);
  ASSERT_TRUE(r) << r.error().text();
  if (r->exitCode == 77) GTEST_SKIP() << "the limits cannot be set here";
  EXPECT_EQ(r->exitCode, 1) << r->output << r->errorOutput;
  EXPECT_THAT(r->errorOutput, HasSubstr("start the stop handler: "));
  EXPECT_THAT(r->errorOutput, Not(HasSubstr("fatal")));
}

activation::PendingTask task(int64_t id, std::string domain, std::string fingerprint) {
  activation::PendingTask t;
  t.TaskId = id;
  t.CertId = id;
  t.Domain = std::move(domain);
  t.ExpectedFingerprint = std::move(fingerprint);
  return t;
}

// Sixty-four lower case hex digits, a form the daemon accepts; the tasks using it end for want of
// a local site instead.
const std::string kFingerprint(64, 'a');

TEST_F(BinaryTest, DaemonAnswersUnpinnedAndUnknownTasksWithoutFetching) {
  pair();
  // The same length in upper case does not count as a fingerprint, and the task fails. The next
  // task has a good one, but no site matches its domain, so it is skipped.
  server_->addTask(task(1, "shop.test", std::string(64, 'A')), {"crt", "key", ""});
  server_->addTask(task(2, "nowhere.test", kFingerprint), {"crt", "key", ""});
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !resultsFor(1).empty() && !resultsFor(2).empty(); }));
  stop(*daemon);

  auto unpinned = resultsFor(1);
  ASSERT_EQ(unpinned.size(), 1u);
  EXPECT_EQ(unpinned[0].Status, "failed");
  EXPECT_EQ(unpinned[0].ReasonCode, "certificate_invalid");
  auto unknown = resultsFor(2);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Status, "skipped");
  EXPECT_EQ(unknown[0].ReasonCode, "no_local_config");
  EXPECT_TRUE(server_->requests(kDeployCertPath).empty());
}

TEST_F(BinaryTest, DaemonKeepsAnUndeliveredResultAndResendsItAtALaterHeartbeat) {
  pair();
  server_->setHeartbeatInterval(5);
  // The first four deliveries get status 500; the fifth goes through.
  server_->failStatus(kDeployResultPath, 500, 4);
  server_->addTask(task(3, "nowhere.test", kFingerprint), {"crt", "key", ""});
  // The test asks the program's own function for the path, which is relative to the daemon's
  // working folder.
  std::string receipt = work(agent::deployReceiptPath(server_->url(), kCreds.KeyId, 3));
  auto daemon = startDaemon();

  std::string stored;
  ASSERT_TRUE(waitUntil([&] {
    // The receipt is deleted after delivery, so its text is copied while the file still exists.
    if (stored.empty() && fs::exists(receipt)) stored = readText(receipt);
    return !resultsFor(3).empty() && !fs::exists(receipt);
  }));
  stop(*daemon);

  EXPECT_THAT(stored, HasSubstr("\"no_local_config\""));
  auto sends = server_->requests(kDeployResultPath);
  ASSERT_GE(sends.size(), 5u);  // four refused, then delivered
  // A heartbeat between the third and the fifth delivery shows that the retries were not one
  // burst: the result waited on disk until the loop came round again.
  bool laterHeartbeat = false;
  for (const auto& hb : server_->requests(kHeartbeatPath))
    laterHeartbeat = laterHeartbeat || (hb.at > sends[2].at && hb.at < sends[4].at);
  EXPECT_TRUE(laterHeartbeat);
  EXPECT_EQ(resultsFor(3)[0].Status, "skipped");
}

TEST_F(BinaryTest, UnknownCommandPrintsErrorAndUsageAndExits1) {
  auto r = run({"nosuch"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.errorOutput,
              ::testing::StartsWith("Error: unknown command \"nosuch\" for \"korvane\"\nUsage:\n"));
  EXPECT_EQ(r.output, "unknown command \"nosuch\" for \"korvane\"\n");
}

TEST_F(BinaryTest, SecondDaemonInTheSameWorkingDirectoryExits1AndTheFirstRunsOn) {
  pair();
  auto first = startDaemon();
  // A heartbeat shows the first daemon is past its startup and holds the lock, so the second is
  // sure to be the one refused.
  ASSERT_TRUE(waitUntil([&] { return !server_->requests(kHeartbeatPath).empty(); }));

  auto second = run({"daemon"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.output, HasSubstr("another korvane daemon is already running in this "
                                       "working directory (config/daemon.lock is locked)"));
  EXPECT_THAT(second.output, Not(HasSubstr(kStartLine)));
  // A wait of zero only looks: no status means the first daemon is still running.
  EXPECT_FALSE(first->wait(0s).has_value());
  stop(*first);
}

// FIFOs planted as state files neither hold back the first heartbeat nor
// keep SIGTERM from ending the daemon.
TEST_F(BinaryTest, DaemonWithFifosAmongItsStateFilesBeatsAndStops) {
  pair();
  std::string receipt = work(agent::deployReceiptPath(server_->url(), kCreds.KeyId, 9));
  fs::create_directories(fs::path(receipt).parent_path());
  for (const std::string& planted : {receipt, work("config/service-bindings.json"),
                                     work("config/nginx-bindings.json")}) {
    fs::remove(planted);  // pairing may already have written it
    // Opening a FIFO for reading normally blocks until someone opens it for writing, which nobody
    // does here; a plain open would hang the daemon for good.
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0) << planted;
  }
  auto daemon = startDaemon();
  ASSERT_TRUE(waitUntil([&] { return !server_->requests(kHeartbeatPath).empty(); }, 30s))
      << readText(daemonOutput());
  stop(*daemon);
}

// Under the usual limit of 1,024 open files, a heartbeat handing out 1,500
// tasks gets exactly one right outcome for each: a few workers take them in
// turn and what does not fit waits for a later heartbeat.
TEST_F(BinaryTest, DaemonAnswersEachOf1500TasksUnderTheUsualOpenFileLimit) {
  pair();
  server_->setHeartbeatInterval(5);
  constexpr int64_t kTasks = 1500;
  for (int64_t id = 1; id <= kTasks; ++id)
    server_->addTask(task(id, "nowhere.test", kFingerprint), {"crt", "key", ""});
  // The limit is set by a shell that exec then replaces, so the daemon has the child's process id
  // and gets the SIGTERM of stop().
  auto daemon = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" daemon", bin()},
      environment(), work(), daemonOutput());
  ASSERT_TRUE(daemon->started());
  auto answered = [&] {
    // A set counts tasks, not results: a repeated answer for one task does not make up for one
    // still missing.
    std::set<int64_t> ids;
    for (const auto& r : server_->results()) ids.insert(r.TaskId);
    return ids.size();
  };
  // Not a fatal check, so after a shortfall the daemon is still stopped and the results that did
  // arrive are checked.
  EXPECT_TRUE(waitUntil([&] { return answered() == kTasks; }, 300s)) << answered();
  stop(*daemon);

  std::map<int64_t, int> outcomes;
  for (const auto& r : server_->results()) {
    ++outcomes[r.TaskId];
    EXPECT_EQ(r.Status + "/" + r.ReasonCode, "skipped/no_local_config")
        << "task " << r.TaskId << ": " << r.ErrorMessage;
  }
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kTasks));
  std::string outbox = work(agent::deployOutboxDir(server_->url(), kCreds.KeyId));
  // An empty or absent outbox means no receipt is left waiting for delivery.
  EXPECT_TRUE(!fs::exists(outbox) || fs::is_empty(outbox));
  EXPECT_THAT(readText(daemonOutput()), Not(HasSubstr("cannot persist receipt")));
}

}  // namespace
}  // namespace korvane::cli
