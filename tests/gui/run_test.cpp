#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include "gui/window_system.h"
#include "gui_fixture.h"

namespace korvane::gui {
namespace {

// Closes the first top-level window titled title once it shows.
void closeWhenShown(const QString& title, std::vector<std::string>& seen) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, title, &seen] {
    for (auto* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle() == title) {
        seen.push_back(w->objectName().toStdString());
        w->close();
        poll->stop();
        poll->deleteLater();
        return;
      }
    }
  });
  poll->start(10);
}

TEST_F(GuiTest, AnInitValueOtherThanOneShowsTheWizardAndClosingItEnds) {
  for (const char* value : {"", "true", " 1"}) {
    ASSERT_TRUE(config::SetConfig("", "is_init", value));
    std::vector<std::string> seen;
    closeWhenShown(QStringLiteral("首次激活向导"), seen);
    auto out = gui::Run();
    EXPECT_TRUE(out.handled) << value;
    EXPECT_FALSE(out.error) << value;
    EXPECT_THAT(seen, ::testing::ElementsAre("welcomeDialog")) << value;
  }
}

TEST_F(GuiTest, InitialisedHostGetsTheMainWindowUntilItCloses) {
  ASSERT_TRUE(config::SetConfig("", "is_init", "1"));
  std::vector<std::string> seen;
  closeWhenShown(QStringLiteral("Korvane 1.2.3"), seen);
  auto out = gui::Run();
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.error);
  EXPECT_THAT(seen, ::testing::ElementsAre("mainWindow"));
}

TEST(WindowSystem, CandidatesAsQtWouldTryThem) {
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  struct Case {
    Env env;
    std::vector<std::string> candidates;
  } cases[] = {
      {{{"QT_QPA_PLATFORM", "xcb"}}, {"xcb"}},
      {{{"QT_QPA_PLATFORM", "wayland;xcb:display=:3;;offscreen"}}, {"wayland", "xcb", "offscreen"}},
      {{{"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
       {"wayland"}},
      {{{"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {"xcb"}},
      {{{"QT_QPA_PLATFORM", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}}, {"xcb"}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<testing::ScopedEnvVar>> vars;
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<testing::ScopedEnvVar>(name, value));
    EXPECT_EQ(platformCandidates(), c.candidates);
  }
  testing::ScopedEnvVar platform("QT_QPA_PLATFORM", "xcb;offscreen");
  testing::ScopedEnvVar display("DISPLAY", std::nullopt);
  EXPECT_TRUE(windowSystemAvailable()) << "offscreen can always start";
  testing::ScopedEnvVar xcbOnly("QT_QPA_PLATFORM", "xcb");
  auto none = windowSystemAvailable();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no window system: xcb: DISPLAY is not set");
}

TEST_F(GuiTest, StartupFailureBoxIsAnErrorBoxAnsweredInChinese) {
  std::string title, text;
  std::vector<std::string> buttons;
  bool critical = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->parentWidget() != nullptr) return;
    title = box->windowTitle().toStdString();
    text = box->text().toStdString();
    critical = box->icon() == QMessageBox::Critical;
    for (auto* b : box->buttons()) buttons.push_back(b->text().toStdString());
    box->buttons().front()->click();
    poll.stop();
  });
  poll.start(10);
  EXPECT_TRUE(showStartupFailureBox("Korvane Startup Failed", "GUI startup failed: x\n\nDetailed log: config/startup.log"));
  EXPECT_EQ(title, "Korvane Startup Failed");
  EXPECT_EQ(text, "GUI startup failed: x\n\nDetailed log: config/startup.log");
  EXPECT_TRUE(critical);
  EXPECT_THAT(buttons, ::testing::ElementsAre("确定"));
}

TEST_F(GuiTest, AFaultInAHandlerEndsRunWithItsReport) {
  ASSERT_TRUE(config::SetConfig("", "is_init", "1"));
  QTimer::singleShot(20, [] { throw std::runtime_error("boom"); });
  auto out = gui::Run();
  EXPECT_FALSE(out.handled);
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->text(), ::testing::StartsWith("GUI 内部错误: boom\n\nstack trace:\n"));
  EXPECT_THAT(testing::readAll(agentLog()), ::testing::StartsWith("[gui.Run panic] boom\n"));
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty() ||
              std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                           [](QWidget* w) { return w->isVisible(); }));
}

}  // namespace
}  // namespace korvane::gui
