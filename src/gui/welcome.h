// The first-pairing wizard shown before the main window.
#pragma once

#include <QDialog>

#include <string>

#include "cli/activation_flow.h"
#include "platform/error.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane::gui {

// The text of the success box for a pairing outcome.
std::string pairedText(const cli::ActivationResult& r);

class WelcomeDialog : public QDialog {
 public:
  explicit WelcomeDialog(QWidget* owner);
  bool paired() const { return paired_; }

 protected:
  // Closed neither by its close control nor Escape while pairing runs.
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void activate();
  void finished(const Result<cli::ActivationResult>& r);

  QLineEdit* url_;
  QLineEdit* host_;
  QLineEdit* code_;
  QLabel* error_;
  QPushButton* activate_;
  bool running_ = false;
  bool paired_ = false;
};

}  // namespace korvane::gui
