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
#include "support/xvfb.h"

namespace korvane::gui {
namespace {

using cli::testing::ChildProcess;
using namespace std::chrono_literals;

class BinaryTest : public GuiTest {};

TEST_F(BinaryTest, NoArgumentsOpensTheWindowUnderXvfbWithTheLoopBeside) {
  auto started = testing::MirvoDouble::start();
  ASSERT_TRUE(started) << started.error().text();
  auto server = std::move(*started);
  server->acceptCode("AB12", {"kid-1", "secret-1", 42});
  ASSERT_TRUE(cli::RunActivationFlow(server->url(), "AB12", "gui-host", "1"));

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
