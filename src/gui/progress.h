// The progress dialog: a long operation runs on a worker thread while what it
// prints appears line by line, stamped, in the dialog and in "agent.log".
#pragma once

#include <QDialog>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gui/log_capture.h"
#include "platform/clock.h"

class QPlainTextEdit;
class QPushButton;

namespace korvane::gui {

class ElidedLabel;

class ProgressDialog : public QDialog {
 public:
  ProgressDialog(QWidget* owner, const QString& title);
  ~ProgressDialog() override;
  // Writes the header and starts op on the worker thread.
  void start(Operation op);
  bool finished() const { return finished_; }

 protected:
  // Neither the window's close control nor Escape ends a running operation.
  void closeEvent(QCloseEvent* e) override;
  void reject() override;
  // Never wider or taller than the screen it opens on.
  void showEvent(QShowEvent* e) override;

 private:
  using Sync = std::function<void(std::function<void()>)>;
  void appendText(const QString& text);
  void queueLine(const std::string& stamped, const Sync& sync);
  void flushLines();
  void complete(const Status& result);

  std::string title_;
  platform::TimePoint start_;
  ElidedLabel* status_;
  QPlainTextEdit* text_;
  QPushButton* close_;
  std::thread worker_;
  bool finished_ = false;
  std::mutex pendingMu_;
  std::string pending_;
  bool flushQueued_ = false;
};

// Opens the dialog modally over owner, runs op in it and returns when the
// operator has closed it.
void RunUpdate(QWidget* owner, const QString& title, Operation op);

}  // namespace korvane::gui
