#include "gui/progress.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QScreen>
#include <QShowEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "gui/elided_label.h"
#include "gui/message_box.h"
#include "gui/synchronise.h"
#include "gui/time_text.h"

namespace korvane::gui {

ProgressDialog::ProgressDialog(QWidget* owner, const QString& title)
    : QDialog(owner), title_(title.toStdString()) {
  setObjectName("progressDialog");
  setWindowTitle(title);
  resize(820, 520);
  auto* box = new QVBoxLayout(this);
  // A long error would widen the dialog past the screen: the status line is
  // cut short instead, the whole text in its tooltip and in the text area.
  status_ = new ElidedLabel(QStringLiteral("正在执行..."), this);
  status_->setObjectName("progressStatus");
  box->addWidget(status_);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("progressText");
  text_->setReadOnly(true);
  QFont mono("Consolas", 9);
  mono.setStyleHint(QFont::Monospace);
  text_->setFont(mono);
  text_->setMinimumHeight(380);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->addWidget(text_);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch();
  close_ = new QPushButton(QStringLiteral("关闭"), this);
  close_->setObjectName("progressClose");
  close_->setEnabled(false);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(close_);
  box->addLayout(row);
}

ProgressDialog::~ProgressDialog() {
  if (worker_.joinable()) worker_.join();
}

void ProgressDialog::appendText(const QString& text) {
  // Pieces come with Windows line ends; the document keeps plain ones.
  QString body = text;
  body.replace("\r\n", "\n");
  QTextCursor end(text_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(body);
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void ProgressDialog::start(Operation op) {
  start_ = platform::now();
  std::string header = fmt::format("=== {} @ {} ===", title_, localDateTime(start_));
  AppendLog(header);
  appendText(QString::fromStdString(header + "\r\n"));
  auto sync = synchroniser(this);
  auto held = std::make_shared<WindowWork>();
  worker_ = std::thread([this, sync, held = std::move(held), stop = windowStop(), op = std::move(op)] {
    Status result;
    try {
      // A close request ends the operation's runs and waits; the dialog
      // stays until it has ended.
      platform::ScopedThreadStop scoped(stop);
      result = RunWithCapture(
          [this, sync](const std::string& line) {
            std::string stamped = fmt::format("[{}] {}", localClock(platform::now()), line);
            AppendLog(stamped);
            queueLine(stamped, sync);
          },
          op);
    } catch (const std::exception& e) {
      result = fail(std::string("内部错误: ") + e.what());
    } catch (...) {
      result = fail("内部错误");
    }
    sync([this, result] { complete(result); });
  });
}

// Lines wait in one buffer and reach the text area in batches, so a flood
// of output costs the window thread a few large appends instead of one
// handover per line.
void ProgressDialog::queueLine(const std::string& stamped, const Sync& sync) {
  std::lock_guard lock(pendingMu_);
  pending_ += stamped;
  pending_ += "\r\n";
  if (flushQueued_) return;
  flushQueued_ = true;
  sync([this] { flushLines(); });
}

void ProgressDialog::flushLines() {
  std::string text;
  {
    std::lock_guard lock(pendingMu_);
    text.swap(pending_);
    flushQueued_ = false;
  }
  if (!text.empty()) appendText(QString::fromStdString(text));
}

void ProgressDialog::complete(const Status& result) {
  flushLines();
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(platform::now() - start_);
  std::string took = formatElapsed(elapsed);
  if (!result) {
    std::string err = result.error().text();
    status_->setText(QString::fromStdString(fmt::format("✗ 失败 (耗时 {}): {}", took, err)));
    appendText(QString::fromStdString("\r\n[ERROR] " + err + "\r\n"));
    AppendLog("[ERROR] " + err);
  } else {
    status_->setText(QString::fromStdString(fmt::format("✓ 完成 (耗时 {})", took)));
  }
  std::string footer = fmt::format("=== 结束 @ {} ===", localDateTime(platform::now()));
  appendText(QString::fromStdString(footer + "\r\n"));
  AppendLog(footer);
  finished_ = true;
  close_->setEnabled(true);
}

void ProgressDialog::closeEvent(QCloseEvent* e) {
  if (!finished_) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void ProgressDialog::showEvent(QShowEvent* e) {
  if (QScreen* s = screen()) {
    // The frame is drawn around the widget, outside its size.
    QSize room = s->availableGeometry().size() - (frameGeometry().size() - size());
    setMaximumSize(room);
    resize(size().boundedTo(room));
  }
  QDialog::showEvent(e);
}

void ProgressDialog::reject() {
  if (finished_) QDialog::reject();
}

void RunUpdate(QWidget* owner, const QString& title, Operation op) {
  ProgressDialog dialog(owner, title);
  dialog.start(std::move(op));
  dialog.exec();
}

}  // namespace korvane::gui
