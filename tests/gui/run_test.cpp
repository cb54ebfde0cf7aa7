#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <stdexcept>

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
