#include "gui/app.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "config/store.h"
#include "gui/dashboard.h"
#include "gui/dialogs.h"
#include "gui/log_capture.h"
#include "gui/synchronise.h"
#include "gui/window_system.h"
#include "util/diag_log.h"
#include "util/trim.h"

namespace korvane::gui {
namespace {

std::mutex textsMu;
std::string versionValue;
std::string buildTimeValue;

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

struct Fault {
  std::string value;
  std::string stack;
};
std::mutex faultMu;
std::optional<Fault> pendingFault;

// A fault that escaped a handler: the first one is kept and every event loop
// told to end, so Run returns it.
void recordFault(std::string value) {
  {
    std::lock_guard lock(faultMu);
    if (!pendingFault) pendingFault = Fault{std::move(value), util::currentStack()};
  }
  QCoreApplication::exit(1);
}

std::optional<Fault> takeFault() {
  std::lock_guard lock(faultMu);
  return std::exchange(pendingFault, std::nullopt);
}

std::mutex closeMu;
bool closeAsked = false;
bool windowsUp = false;  // the application exists: a request is posted to it
platform::CancelToken closeStop;
std::atomic<int> worksRunning = 0;

constexpr std::chrono::milliseconds kCloseRetry{100};

bool closeWasAsked() {
  std::lock_guard lock(closeMu);
  return closeAsked;
}

// On the window thread. What accepts to close closes; a dialog that refuses
// while its work runs stays until that work has ended at the window's stop,
// and only then do the event loops end.
void closeWindows() {
  if (!closeWasAsked()) return;  // a test's next run
  QApplication::closeAllWindows();
  if (worksRunning > 0) {
    QTimer::singleShot(kCloseRetry, QCoreApplication::instance(), closeWindows);
    return;
  }
  QCoreApplication::exit(0);
}

// False when a close was asked for already.
bool windowsMayOpen() {
  std::lock_guard lock(closeMu);
  windowsUp = true;
  return !closeAsked;
}

class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      recordFault(e.what());
    } catch (...) {
      recordFault("unknown fault");
    }
    return false;
  }
};

agent::GuiOutcome fault(const std::string& value, std::string stack = util::currentStack()) {
  AppendLog(fmt::format("[gui.Run panic] {}", value));
  AppendLog(stack);
  return {false, Error(fmt::format("GUI 内部错误: {}\n\nstack trace:\n{}", value, stack))};
}

agent::GuiOutcome runWindows() {
  if (closeWasAsked()) return {true, std::nullopt};
  if (QApplication::instance() == nullptr) {
    // A close asked for meanwhile wanted no window: not a failed start.
    if (auto s = windowSystemAvailable(); !s) {
      if (closeWasAsked()) return {true, std::nullopt};
      return {false, s.error()};
    }
    ensureApplication();
  }
  (void)takeFault();
  if (!windowsMayOpen()) return {true, std::nullopt};

  if (config::GetConfig("", "is_init").value_or("") != "1") {
    auto paired = ShowWelcome(nullptr);
    if (auto f = takeFault()) return fault(f->value, f->stack);
    if (!paired) return {false, Error::wrap("show welcome dialog", paired.error())};
    if (!*paired) return {true, std::nullopt};
  }
  // A close asked for while the wizard ended is not lost to the main window.
  if (!windowsMayOpen()) return {true, std::nullopt};
  MainWindow window;
  window.show();
  QApplication::exec();
  if (auto f = takeFault()) return fault(f->value, f->stack);
  return {true, std::nullopt};
}

}  // namespace

std::unique_ptr<QApplication> makeApplication(int& argc, char** argv) {
  return std::make_unique<GuardedApplication>(argc, argv);
}

void ensureApplication() {
  if (QApplication::instance() != nullptr) return;
  // Qt keeps references to these for the application's whole life.
  static int argc = 1;
  static char name[] = "korvane";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a start-up failure box may still need it after the
  // window closed, and the program ends without running destructors.
  (void)makeApplication(argc, argv).release();
}

std::unique_ptr<QMessageBox> startupFailureBox(const std::string& title, const std::string& body) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QString::fromStdString(title),
                                           QString::fromStdString(body));
  box->setObjectName("startupFailureBox");
  box->setDefaultButton(box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole));
  return box;
}

bool showStartupFailureBox(const std::string& title, const std::string& body) {
  if (QApplication::instance() == nullptr) {
    if (!windowSystemAvailable()) return false;
    ensureApplication();
  }
  startupFailureBox(title, body)->exec();
  return true;
}

platform::CancelToken windowStop() {
  std::lock_guard lock(closeMu);
  return closeStop;
}

WindowWork::WindowWork() { ++worksRunning; }

WindowWork::~WindowWork() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { --worksRunning; },
                            Qt::QueuedConnection);
}

void resetCloseForTesting() {
  {
    std::lock_guard lock(closeMu);
    closeAsked = false;
    closeStop = platform::CancelToken{};
  }
  // A close that ended the loops outside the application's own leaves its
  // quit standing for every later dialog; the application's loop clears it.
  QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

void requestClose() {
  std::lock_guard lock(closeMu);
  closeAsked = true;
  closeStop.cancel();
  if (windowsUp)
    QMetaObject::invokeMethod(QCoreApplication::instance(), closeWindows, Qt::QueuedConnection);
}

void setBuildTexts(const std::string& version, const std::string& buildTime) {
  std::lock_guard lock(textsMu);
  versionValue = util::trimSpace(version);
  buildTimeValue = util::trimSpace(buildTime);
}

std::string versionText() {
  std::lock_guard lock(textsMu);
  return versionValue;
}

std::pair<std::string, std::string> buildInfoText() {
  std::lock_guard lock(textsMu);
  return {"版本: " + orUnknown(versionValue), "编译时间: " + orUnknown(buildTimeValue)};
}

agent::GuiOutcome Run() {
  try {
    return runWindows();
  } catch (const std::exception& e) {
    return fault(e.what());
  } catch (...) {
    return fault("unknown fault");
  }
}

agent::GuiOutcome RunWithBuildTexts(const std::string& version, const std::string& buildTime) {
  setBuildTexts(version, buildTime);
  return Run();
}

}  // namespace korvane::gui
