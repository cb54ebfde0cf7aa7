#include "gui/message_box.h"

#include <QMessageBox>

namespace korvane::gui {

platform::Hook<bool(QWidget*, BoxKind, const QString&, const QString&)> messageBox{
    [](QWidget* owner, BoxKind kind, const QString& caption, const QString& text) {
      switch (kind) {
        case BoxKind::Information:
          QMessageBox::information(owner, caption, text);
          return true;
        case BoxKind::Error:
          QMessageBox::critical(owner, caption, text);
          return true;
        case BoxKind::Question:
          return QMessageBox::question(owner, caption, text, QMessageBox::Yes | QMessageBox::No) ==
                 QMessageBox::Yes;
        case BoxKind::Warning:
          return QMessageBox::warning(owner, caption, text, QMessageBox::Yes | QMessageBox::No) ==
                 QMessageBox::Yes;
      }
      return false;
    }};

}  // namespace korvane::gui
