// The settings dialog: reload command, renewal lead days and the daily task.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane::gui {

class SettingsDialog : public QDialog {
 public:
  explicit SettingsDialog(QWidget* owner);

 private:
  // Task runs happen off the window thread, one at a time.
  void runTaskChange(bool create);
  void save();

  QLineEdit* reload_;
  QLineEdit* days_;
  QLineEdit* time_;
  QLabel* task_;
  QLabel* error_;
  QPushButton* create_;
  QPushButton* delete_;
};

}  // namespace korvane::gui
