#include "gui/app.h"

#include <QApplication>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "config/store.h"
#include "gui/dashboard.h"
#include "gui/dialogs.h"
#include "gui/log_capture.h"
#include "platform/env.h"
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

// Qt ends the process when it finds no window system, so its absence is
// told first and reported like any failed start.
Status windowSystemAvailable() {
  if (const char* p = std::getenv("QT_QPA_PLATFORM"); p && *p) return {};
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return {};
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return fail("no window system: DISPLAY is not set");
  std::string display(d);
  // ":N" and ":N.S" are local sockets that can be checked.
  if (display.starts_with(":")) {
    std::string number = display.substr(1, display.find('.') - 1);
    auto info = platform::env().stat("/tmp/.X11-unix/X" + number);
    if (!info)
      return fail("no window system: display " + display + " is not running");
  }
  return {};
}

agent::GuiOutcome runWindows() {
  if (auto s = windowSystemAvailable(); !s) return {false, s.error()};
  // Qt keeps references to these for the application's whole life.
  static int argc = 1;
  static char name[] = "korvane";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> owned;
  if (QApplication::instance() == nullptr) owned = makeApplication(argc, argv);
  (void)takeFault();

  if (config::GetConfig("", "is_init").value_or("") != "1") {
    auto paired = ShowWelcome(nullptr);
    if (auto f = takeFault()) return fault(f->value, f->stack);
    if (!paired) return {false, Error::wrap("show welcome dialog", paired.error())};
    if (!*paired) return {true, std::nullopt};
  }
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

void installGuiOperations() {
  agent::frontEndOps().runGuiFunc.install([](const std::string& version, const std::string& buildTime) {
    setBuildTexts(version, buildTime);
    return Run();
  });
}

}  // namespace korvane::gui
