// The log viewer, the about box and the nginx discovery dialog.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;

namespace korvane::gui {

class CertModel;

// The viewer's file: "agent.log" under the home directory's ".korvane/logs",
// or the same relative path when the home directory is unknown.
std::string logViewerPath();
// The viewer's text for a file: its content or the missing-file text.
std::string logViewerText(const std::string& path);

class LogsDialog : public QDialog {
 public:
  explicit LogsDialog(QWidget* owner);
  QPlainTextEdit* text() const { return text_; }

 private:
  std::string path_;
  QPlainTextEdit* text_;
};

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* owner);
};

class NginxDiscoveryDialog : public QDialog {
 public:
  enum class Choice { None, Default, Custom };
  explicit NginxDiscoveryDialog(QWidget* owner);
  Choice choice() const { return choice_; }
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  void scanCustom();

  QLineEdit* paths_;
  Choice choice_ = Choice::None;
  std::vector<std::string> patterns_;
};

}  // namespace korvane::gui
