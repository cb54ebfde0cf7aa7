// The real program under Xvfb and the rendering tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFontDatabase>
#include <QImage>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "cli/activation_flow.h"
#include "cli/child_process.h"
#include "config/store.h"
#include "gui_fixture.h"
#include "platform/process.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/proc_scan.h"
#include "support/trusted_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace korvane::gui {
namespace {

using cli::testing::ChildProcess;
using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;

class BinaryTest : public GuiTest {
 protected:
  // The server double, with this directory paired to it.
  void pair() {
    auto started = testing::MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    server->acceptCode("AB12", {"kid-1", "secret-1", 42});
    ASSERT_TRUE(cli::RunActivationFlow(server->url(), "AB12", "gui-host", "1"));
  }

  // A copy of the program with the window's library beside it, so that the
  // "diag.log" beside it is this test's own; in a folder only root can
  // change, since start-up refuses a library others could swap.
  std::string program(const std::string& folder = "bin", const std::string& module = KORVANE_GUI_MODULE) {
    std::string bin = trusted_.path() + "/" + folder;
    if (!std::filesystem::exists(bin)) {
      std::filesystem::create_directories(bin);
      std::filesystem::copy_file(KORVANE_BIN, bin + "/korvane");
      std::filesystem::copy_file(module, bin + "/korvane-gui.so");
    }
    return bin + "/korvane";
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home(), "TMPDIR=" + dir_.path(), "PATH=/usr/bin:/bin",
                                    "NO_COLOR=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The program in the background, the window on the offscreen platform.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const std::string& output,
                                      const std::string& binary = "", std::vector<std::string> env = {}) {
    args.insert(args.begin(), binary.empty() ? program() : binary);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    auto child = std::make_unique<ChildProcess>(args, environment(env), dir_.path(),
                                                dir_.path() + "/" + output);
    EXPECT_TRUE(child->started());
    return child;
  }

  static void stop(ChildProcess& child) {
    child.signal(SIGTERM);
    if (!child.wait(15s)) child.signal(SIGKILL);
  }

  // A paired daemon at a 5 s interval that has sent its first heartbeat,
  // and the window started beside it once it runs no loop of its own.
  void startWindowBesideTheDaemon(std::unique_ptr<ChildProcess>& daemon,
                                  std::unique_ptr<ChildProcess>& window) {
    ASSERT_NO_FATAL_FAILURE(pair());
    server->setHeartbeatInterval(5);
    daemon = start({"daemon"}, "daemon.out");
    ASSERT_TRUE(testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 30s))
        << testing::readAll(dir_.path() + "/daemon.out");
    window = start({}, "window.out");
    ASSERT_TRUE(testing::waitUntil(
        [&] { return testing::readAll(agentLog()).find("the window runs no heartbeat loop") != std::string::npos; },
        30s));
  }

  std::vector<testing::RecordedRequest> heartbeatsSince(std::chrono::steady_clock::time_point t) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server->requests(testing::kHeartbeatPath))
      if (r.at >= t) out.push_back(r);
    return out;
  }

  testing::TrustedTempDir trusted_;
  std::unique_ptr<testing::MirvoDouble> server;
};

TEST_F(BinaryTest, NoArgumentsOpensTheWindowUnderXvfbWithTheLoopBeside) {
  ASSERT_NO_FATAL_FAILURE(pair());

  testing::Xvfb x(dir_.path() + "/xvfb.log");
  ASSERT_TRUE(x.ready()) << "no Xvfb: run scripts/setup.sh";
  std::string display = x.display();

  ChildProcess agent({KORVANE_BIN}, {"DISPLAY=" + display, "HOME=" + home(), "QT_QPA_PLATFORM=xcb",
                                     "PATH=/usr/bin:/bin"},
                     dir_.path(), dir_.path() + "/korvane.log");
  ASSERT_TRUE(agent.started());
  std::regex title("\"Korvane [^\"]+\": \\(\"korvane\" \"korvane\"\\)  1100x700");
  bool shown = testing::waitUntil([&] { return std::regex_search(x.windowTree(), title); }, 30s, 100ms);
  bool beat = testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 30s);
  agent.signal(SIGTERM);
  if (!agent.wait(10s)) agent.signal(SIGKILL);
  EXPECT_TRUE(shown) << x.windowTree() << testing::readAll(dir_.path() + "/korvane.log");
  EXPECT_TRUE(beat) << "no heartbeat beside the window";
}

// A program built or copied below the shared temporary folder: /tmp lets
// everyone add entries, but nobody else may swap the root-owned folder under
// it, so the window's library beside the program loads.
TEST_F(BinaryTest, TheWindowStartsFromARootFolderUnderTheSharedTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders must be root's";
  ASSERT_TRUE(dir_.path().starts_with("/tmp/"));
  ASSERT_NO_FATAL_FAILURE(pair());
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  std::filesystem::copy_file(KORVANE_BIN, bin + "/korvane");
  std::filesystem::copy_file(KORVANE_GUI_MODULE, bin + "/korvane-gui.so");
  ChildProcess window({bin + "/korvane"}, environment({"QT_QPA_PLATFORM=offscreen"}), dir_.path(),
                      dir_.path() + "/window.out");
  ASSERT_TRUE(window.started());
  bool beat = testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 30s);
  bool windowRuns = !window.wait(0s).has_value();
  stop(window);
  std::string out = testing::readAll(dir_.path() + "/window.out");
  EXPECT_THAT(out, Not(HasSubstr("GUI startup failed")));
  EXPECT_TRUE(windowRuns) << out;
  EXPECT_TRUE(beat) << out;
  EXPECT_THAT(testing::readAll(agentLog()), HasSubstr("[main] entering GUI mode"));
}

// One working directory has one heartbeat loop: a window started beside
// the daemon sends no heartbeats of its own and says why.
TEST_F(BinaryTest, WindowBesideTheDaemonLeavesTheHeartbeatsToIt) {
  std::unique_ptr<ChildProcess> daemon, window;
  ASSERT_NO_FATAL_FAILURE(startWindowBesideTheDaemon(daemon, window));
  auto since = std::chrono::steady_clock::now();
  // One loop sends four heartbeats over three intervals; two loops send
  // them within two.
  bool four = testing::waitUntil([&] { return heartbeatsSince(since).size() >= 4; }, 60s);
  auto beats = heartbeatsSince(since);
  bool windowRuns = !window->wait(0s).has_value();
  stop(*window);
  stop(*daemon);
  ASSERT_TRUE(four) << beats.size();
  EXPECT_GE(beats[3].at - beats[0].at, 12500ms) << "heartbeats of two loops";
  EXPECT_TRUE(windowRuns) << testing::readAll(dir_.path() + "/window.out");
  EXPECT_THAT(testing::readAll(agentLog()),
              HasSubstr("[main] the daemon of this working directory serves the server; the "
                        "window runs no heartbeat loop (config/daemon.lock is locked)"));
}

// Once the daemon stops (an upgrade, a restart), the window beside it takes
// the heartbeats over within two of the server's intervals.
TEST_F(BinaryTest, WindowTakesTheHeartbeatsOverOnceTheDaemonStops) {
  std::unique_ptr<ChildProcess> daemon, window;
  ASSERT_NO_FATAL_FAILURE(startWindowBesideTheDaemon(daemon, window));

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(15s), 0) << testing::readAll(dir_.path() + "/daemon.out");
  auto since = std::chrono::steady_clock::now();
  bool beat = testing::waitUntil([&] { return !heartbeatsSince(since).empty(); }, 10s);
  bool windowRuns = !window->wait(0s).has_value();
  stop(*window);
  EXPECT_TRUE(beat) << testing::readAll(agentLog());
  EXPECT_TRUE(windowRuns) << testing::readAll(dir_.path() + "/window.out");
  EXPECT_THAT(testing::readAll(agentLog()),
              HasSubstr("[main] the daemon of this working directory has stopped; the window runs "
                        "the heartbeat loop"));
}

// A host paired through the window's first-pairing wizard: the loop beside
// the window, which found the host unpaired, starts once the pairing has
// succeeded, and its first heartbeat follows at once, not at the next start.
TEST_F(BinaryTest, PairingThroughTheWizardStartsTheHeartbeats) {
  auto started = testing::MirvoDouble::start();
  ASSERT_TRUE(started) << started.error().text();
  server = std::move(*started);
  server->acceptCode("AB12", {"kid-1", "secret-1", 42});
  auto window = start({}, "window.out", program("bin-hand", KORVANE_GUI_WIZARD_HAND),
                      {"KORVANE_TEST_WIZARD_URL=" + server->url(), "KORVANE_TEST_WIZARD_CODE=AB12"});
  bool paired = testing::waitUntil([&] { return !server->requests(testing::kActivatePath).empty(); }, 30s);
  bool beat = testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 20s);
  bool windowRuns = !window->wait(0s).has_value();
  stop(*window);
  std::string out = testing::readAll(dir_.path() + "/window.out");
  ASSERT_TRUE(paired) << out;
  EXPECT_TRUE(beat) << out << testing::readAll(agentLog());
  EXPECT_TRUE(windowRuns) << out;
  EXPECT_EQ(config::GetThirdConfig("mirvo", "key_id").value_or(""), "kid-1");
  EXPECT_THAT(testing::readAll(agentLog()),
              HasSubstr("[main] the host is paired now; the window runs the heartbeat loop"));
}

// Something that is no lock file where the loop lock goes (here a folder)
// keeps the window's loop back only while it stays: the window tries again
// as beside a daemon, and its loop starts once the folder has gone.
TEST_F(BinaryTest, WindowTakesTheLoopOnceTheObstacleAtItsLockHasGone) {
  ASSERT_NO_FATAL_FAILURE(pair());
  std::filesystem::create_directories(dir_.path() + "/config/daemon.lock");
  auto window = start({}, "window.out");
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        return testing::readAll(agentLog()).find("heartbeat loop not started yet: cannot lock the "
                                                 "working directory") != std::string::npos;
      },
      30s))
      << testing::readAll(dir_.path() + "/window.out");
  EXPECT_TRUE(server->requests(testing::kHeartbeatPath).empty());
  std::filesystem::remove(dir_.path() + "/config/daemon.lock");
  bool beat = testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 20s);
  bool windowRuns = !window->wait(0s).has_value();
  stop(*window);
  EXPECT_TRUE(beat) << testing::readAll(agentLog());
  EXPECT_TRUE(windowRuns) << testing::readAll(dir_.path() + "/window.out");
  EXPECT_THAT(testing::readAll(agentLog()),
              HasSubstr("[main] config/daemon.lock can be locked now; the window runs the "
                        "heartbeat loop"));
}

// The window's loop holds the working directory as a daemon does. A daemon
// started beside it (a service restarted while the window is open) says
// once that it waits, and takes the heartbeats over once the window closes,
// as the window does beside a daemon.
TEST_F(BinaryTest, DaemonBesideTheWindowsLoopWaitsAndTakesOverOnceItCloses) {
  ASSERT_NO_FATAL_FAILURE(pair());
  server->setHeartbeatInterval(5);
  auto window = start({}, "window.out");
  ASSERT_TRUE(testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 30s))
      << testing::readAll(dir_.path() + "/window.out");
  const std::string waits =
      "the korvane window of this working directory runs its heartbeat loop (config/daemon.lock "
      "is locked); the daemon takes the heartbeats over once it closes";
  auto daemon = start({"daemon"}, "daemon.out");
  auto daemonOut = [&] { return testing::readAll(dir_.path() + "/daemon.out"); };
  ASSERT_TRUE(testing::waitUntil([&] { return daemonOut().find(waits) != std::string::npos; }, 30s))
      << daemonOut();
  // Two more of the window's heartbeats: the daemon has tried again meanwhile.
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::waitUntil([&] { return heartbeatsSince(since).size() >= 2; }, 30s));
  bool daemonWaits = !daemon->wait(0s).has_value();

  stop(*window);
  auto closed = std::chrono::steady_clock::now();
  bool beat = testing::waitUntil([&] { return !heartbeatsSince(closed).empty(); }, 20s);
  bool daemonRuns = !daemon->wait(0s).has_value();
  daemon->signal(SIGTERM);
  auto status = daemon->wait(15s);
  std::string out = daemonOut();
  EXPECT_TRUE(daemonWaits) << out;
  EXPECT_TRUE(beat) << out;
  EXPECT_TRUE(daemonRuns) << out;
  EXPECT_EQ(status, 0) << out;
  size_t first = out.find(waits);
  EXPECT_EQ(out.find(waits, first + 1), std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("the korvane window of this working directory has closed; the daemon "
                             "runs the heartbeat loop"));
}

// SIGTERM and Ctrl+C close the window as its close button does: the loop
// beside it stops and ends its runs (here a discovery run hung in
// `nginx -V`), and the program ends with status 0 within a few seconds,
// leaving nothing running.
TEST_F(BinaryTest, AStopSignalClosesTheWindowAndEndsItsHungNginxRun) {
  testing::TrustedTempDir nginx;
  if (nginx.path().empty()) GTEST_SKIP() << "no folder the nginx trust check accepts";
  const std::string marker = "3602." + std::to_string(::getpid());
  testing::writeAll(nginx.path() + "/nginx", "#!/bin/sh\nexec /bin/sleep " + marker + "\n");
  std::filesystem::permissions(nginx.path() + "/nginx", std::filesystem::perms(0755));
  ASSERT_NO_FATAL_FAILURE(pair());
  std::vector<std::string> env = environment({"QT_QPA_PLATFORM=offscreen"});
  std::replace(env.begin(), env.end(), std::string("PATH=/usr/bin:/bin"),
               "PATH=" + nginx.path() + ":/usr/bin:/bin");

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ChildProcess window({program()}, env, dir_.path(), dir_.path() + "/window.out");
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(testing::waitUntil(
        [&] { return !testing::processesWithArgument(marker).empty(); }, 30s))
        << testing::readAll(dir_.path() + "/window.out");
    window.signal(sig);
    auto status = window.wait(10s);
    auto left = testing::processesWithArgument(marker);
    for (int pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(status, 0) << testing::readAll(dir_.path() + "/window.out");
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
  EXPECT_THAT(testing::readAll(agentLog()), HasSubstr("[main] GUI handled — exiting cleanly"));
}

// A stop signal sent during start-up waits until the program listens: the
// window then ends as a close does, even with no window system to open it on.
TEST_F(BinaryTest, AStopSignalDuringStartUpEndsTheWindowCleanlyWithoutAWindowSystem) {
  ChildProcess window({program()}, environment(), dir_.path(), dir_.path() + "/window.out",
                      SIGTERM);
  ASSERT_TRUE(window.started());
  auto status = window.wait(30s);
  EXPECT_EQ(status, 0) << testing::readAll(dir_.path() + "/window.out");
  EXPECT_THAT(testing::readAll(agentLog()), HasSubstr("[main] GUI handled — exiting cleanly"));
}

TEST(RenderTool, EveryWindowAndDialogAsPngWithChineseGlyphs) {
  testing::TempDir dir;
  platform::RunOptions opts;
  opts.argv = {KORVANE_RENDER_GUI, dir.path() + "/png"};
  opts.timeout = 60s;
  auto r = platform::runProcess(opts);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exitCode, 0) << r->output;
  for (const char* name : {"main_window", "welcome", "add_certificate", "edit_certificate", "settings",
                           "logs", "about", "nginx_discovery", "progress", "progress_failed",
                           "progress_long_failure", "startup_failed"}) {
    QImage img(QString::fromStdString(dir.path() + "/png/" + name + ".png"));
    EXPECT_FALSE(img.isNull()) << name;
    EXPECT_GT(img.width(), 300) << name;
  }
  // Chinese text needs a font that has it.
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
      << "no font for Chinese: run scripts/setup.sh";
}

}  // namespace
}  // namespace korvane::gui
