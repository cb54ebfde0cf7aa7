// The window's library with an operator's hand on its first-pairing wizard:
// the window's own objects, and an entry that types the server address and
// pairing code the test gives (KORVANE_TEST_WIZARD_URL, _CODE) into the
// wizard, presses "激活" and answers the boxes, as an operator would.
// Everything else, the pairing included, is the window's own.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <string>

#include "gui/app.h"
#include "gui/module.h"

namespace {

QString fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return QString::fromUtf8(v ? v : "");
}

void fillAndPress(QWidget* wizard) {
  auto* button = wizard->findChild<QPushButton*>("activateButton");
  if (!button || !button->isEnabled() || wizard->property("pressed").toBool()) return;
  wizard->findChild<QLineEdit*>("urlEdit")->setText(fromEnv("KORVANE_TEST_WIZARD_URL"));
  wizard->findChild<QLineEdit*>("codeEdit")->setText(fromEnv("KORVANE_TEST_WIZARD_CODE"));
  wizard->setProperty("pressed", true);
  button->click();
}

void lendAHand() {
  auto* hand = new QTimer(qApp);
  QObject::connect(hand, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w); box && !box->buttons().isEmpty())
        box->buttons().front()->click();
      else if (w->objectName() == "welcomeDialog")
        fillAndPress(w);
    }
  });
  hand->start(50);
}

korvane::agent::GuiOutcome run(const std::string& version, const std::string& buildTime) {
  korvane::gui::ensureApplication();
  lendAHand();
  return korvane::gui::RunWithBuildTexts(version, buildTime);
}

const korvane::gui::ModuleEntry kEntry{run, korvane::gui::showStartupFailureBox};

}  // namespace

extern "C" const korvane::gui::ModuleEntry* korvane_gui_module() { return &kEntry; }
