#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>

#include "gui/operations.h"
#include "gui/progress.h"
#include "gui/window_system.h"
#include "gui_fixture.h"
#include "platform/process.h"
#include "support/proc_scan.h"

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

QWidget* visibleWindow(const char* name) {
  for (auto* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == name) return w;
  return nullptr;
}

// Calls step every few milliseconds until it answers true.
void repeatUntilDone(QTimer& timer, std::function<bool()> step) {
  QObject::connect(&timer, &QTimer::timeout, [&timer, step = std::move(step)] {
    if (step()) timer.stop();
  });
  timer.start(10);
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

// A close request (a stop signal) while an operation's run hangs: the run
// ends at the window's stop, and the window ends once the operation has.
TEST_F(GuiTest, ACloseRequestEndsARunningOperationsRunAndThenTheWindow) {
  ASSERT_TRUE(config::SetConfig("", "is_init", "1"));
  const std::string marker = "3604." + std::to_string(::getpid());
  std::atomic<bool> running = false;
  std::optional<Status> result;
  QTimer openUpdate, close;
  repeatUntilDone(openUpdate, [&] {
    QWidget* main = visibleWindow("mainWindow");
    if (main == nullptr) return false;
    openUpdate.stop();
    RunUpdate(main, QStringLiteral("t"), [&]() -> Status {
      running = true;
      platform::RunOptions opts;
      opts.argv = {"/bin/sleep", marker};
      opts.timeout = std::chrono::seconds(20);  // far past the test's own end
      auto r = platform::runProcess(opts);
      result = r ? Status{} : Status{fail(r.error())};
      return *result;
    });
    return true;
  });
  repeatUntilDone(close, [&] {
    if (!running || testing::processesWithArgument(marker).empty()) return false;
    requestClose();
    return true;
  });
  auto out = gui::Run();
  auto left = testing::processesWithArgument(marker);
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.error);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(platform::isStopped(result->error())) << result->error().text();
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// A close request while the wizard's pairing runs: the exchange is not
// stopped, and the window ends only once it has finished.
TEST_F(GuiTest, ACloseRequestLetsThePairingFinishBeforeTheWindowEnds) {
  ASSERT_TRUE(config::SetConfig("", "is_init", ""));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered = false, finished = false, stoppedInside = false;
  auto activate = guiOps().activateFunc.override(
      [&](const std::string&, const std::string&, const std::string&,
          const std::string&) -> Result<cli::ActivationResult> {
        entered = true;
        released.wait();
        stoppedInside = platform::threadStop().cancelled();
        finished = true;
        return cli::ActivationResult{};
      });
  QTimer pair, close;
  repeatUntilDone(pair, [&] {
    QWidget* wizard = visibleWindow("welcomeDialog");
    if (wizard == nullptr) return false;
    child<QLineEdit>(wizard, "urlEdit")->setText("https://mirvo.test");
    child<QLineEdit>(wizard, "codeEdit")->setText("AB12");
    child<QPushButton>(wizard, "activateButton")->click();
    return true;
  });
  repeatUntilDone(close, [&] {
    if (!entered) return false;
    requestClose();
    // Let go once the window thread has taken the request and gone round its
    // loop again: a window that has ended by then never lets go within Run.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] { QTimer::singleShot(20, [&] { release.set_value(); }); }, Qt::QueuedConnection);
    return true;
  });
  auto out = gui::Run();
  bool finishedFirst = finished;
  // Run ended without its loop: a close retry still due would end the
  // loops of the next test's dialogs.
  resetCloseForTesting();
  ASSERT_TRUE(settleUntil([&] { return finished.load(); }));
  EXPECT_TRUE(finishedFirst);
  EXPECT_FALSE(stoppedInside);
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.error);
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
