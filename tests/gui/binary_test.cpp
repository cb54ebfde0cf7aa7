// The real program under Xvfb and the rendering tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <QFontDatabase>
#include <QImage>

#include <filesystem>
#include <regex>

#include "cli/activation_flow.h"
#include "cli/child_process.h"
#include "gui_fixture.h"
#include "platform/process.h"
#include "support/mirvo/mirvo_double.h"
#include "support/wait_until.h"

namespace korvane::gui {
namespace {

using cli::testing::ChildProcess;
using namespace std::chrono_literals;

// A display number nobody uses: no socket and no lock file.
int freeDisplay() {
  for (int n = 77 + ::getpid() % 400;; ++n) {
    std::string s = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + s) && !std::filesystem::exists("/tmp/.X" + s + "-lock"))
      return n;
  }
}

std::string whichXvfb() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

std::string windowTree(const std::string& display) {
  platform::RunOptions opts;
  opts.argv = {"/usr/bin/xwininfo", "-root", "-tree"};
  opts.environment = std::vector<std::string>{"DISPLAY=" + display};
  opts.timeout = 10s;
  auto r = platform::runProcess(opts);
  return r ? r->output : "";
}

class BinaryTest : public GuiTest {};

TEST_F(BinaryTest, NoArgumentsOpensTheWindowUnderXvfbWithTheLoopBeside) {
  std::string xvfb = whichXvfb();
  ASSERT_FALSE(xvfb.empty()) << "Xvfb is missing: run scripts/setup.sh";
  auto started = testing::MirvoDouble::start();
  ASSERT_TRUE(started) << started.error().text();
  auto server = std::move(*started);
  server->acceptCode("AB12", {"kid-1", "secret-1", 42});
  ASSERT_TRUE(cli::RunActivationFlow(server->url(), "AB12", "gui-host", "1"));

  int n = freeDisplay();
  std::string display = ":" + std::to_string(n);
  ChildProcess x({xvfb, display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                 dir_.path(), dir_.path() + "/xvfb.log");
  ASSERT_TRUE(x.started());
  ASSERT_TRUE(testing::waitUntil(
      [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 20s));

  ChildProcess agent({KORVANE_BIN}, {"DISPLAY=" + display, "HOME=" + home(), "QT_QPA_PLATFORM=xcb",
                                     "PATH=/usr/bin:/bin"},
                     dir_.path(), dir_.path() + "/korvane.log");
  ASSERT_TRUE(agent.started());
  std::regex title("\"Korvane [^\"]+\": \\(\"korvane\" \"korvane\"\\)  1100x700");
  bool shown = testing::waitUntil([&] { return std::regex_search(windowTree(display), title); }, 30s, 100ms);
  bool beat = testing::waitUntil([&] { return !server->requests(testing::kHeartbeatPath).empty(); }, 30s);
  agent.signal(SIGTERM);
  if (!agent.wait(10s)) agent.signal(SIGKILL);
  x.signal(SIGTERM);
  if (!x.wait(10s)) x.signal(SIGKILL);
  EXPECT_TRUE(shown) << windowTree(display) << testing::readAll(dir_.path() + "/korvane.log");
  EXPECT_TRUE(beat) << "no heartbeat beside the window";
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
                           "logs", "about", "nginx_discovery", "progress", "progress_failed"}) {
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
