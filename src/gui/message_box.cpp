/*
 * Shows a modal box for each kind and returns the answer as a bool. Questions and warnings go
 * through ask, which reports whether Yes was clicked; information and errors go through tell and
 * count as true.
 */
#include "gui/message_box.h"

#include <QMessageBox>
#include <QPushButton>

namespace korvane::gui {
namespace {

// Qt's own button texts follow the system language, not the window's:
// the window is Chinese, so are its buttons.
bool ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::NoButton, owner);
  box.setObjectName("messageBox");
  QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
  // Enter answers Yes, while Escape or closing the box counts as No.
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  // With buttons of its own the box's exec result is not a standard button code, so the clicked
  // button is compared.
  return box.clickedButton() == yes;
}

void tell(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::NoButton, owner);
  box.setObjectName("messageBox");
  box.setDefaultButton(box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole));
  box.exec();
}

}  // namespace

platform::Hook<bool(QWidget*, BoxKind, const QString&, const QString&)> messageBox{
    [](QWidget* owner, BoxKind kind, const QString& caption, const QString& text) {
      switch (kind) {
        case BoxKind::Information:
          tell(owner, QMessageBox::Information, caption, text);
          return true;
        case BoxKind::Error:
          tell(owner, QMessageBox::Critical, caption, text);
          return true;
        case BoxKind::Question:
          return ask(owner, QMessageBox::Question, caption, text);
        case BoxKind::Warning:
          return ask(owner, QMessageBox::Warning, caption, text);
      }
      // Reached only with a value outside the enum; it counts as No.
      return false;
    }};

}  // namespace korvane::gui
