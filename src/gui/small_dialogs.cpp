/*
 * Builds the modal log viewer, about box and nginx discovery dialog, and holds the shared table of
 * replaceable dialog openers. The log viewer computes its path and text in two free functions that
 * touch no widget, so the file is read on a background thread and just the finished text reaches
 * the window. The discovery dialog scans nothing itself: it records a choice and patterns, and
 * runNginxDiscovery reads them once exec() has returned. That function then passes the matching
 * scan to dialogs().runUpdateFunc and reloads the model.
 */
#include "gui/small_dialogs.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <thread>

#include "agent/ops/certlist.h"
#include "db/data_dir.h"
#include "gui/app.h"
#include "gui/cert_model.h"
#include "gui/dialogs.h"
#include "gui/message_box.h"
#include "gui/progress.h"
#include "gui/synchronise.h"
#include "gui/widgets.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/strings.h"

namespace korvane::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The viewer shows at most this much; a larger log is read from its end.
constexpr size_t kLogViewLimit = 16u << 20;

}  // namespace

// Without a home directory the result has no leading slash, so it is resolved against the
// process's working directory.
std::string logViewerPath() {
  std::string rel = std::string(db::kDataDirName) + "/logs/agent.log";
  auto home = platform::homeDir();
  return home ? *home + "/" + rel : rel;
}

// Failures are returned as display text, so the caller can show the result as it comes. The size
// from stat picks the way of reading: a whole read up to the limit first, and the tail path if the
// file is larger or that read fails.
std::string logViewerText(const std::string& path) {
  auto& env = platform::env();
  auto info = env.stat(path);
  if (!info) return "(尚无日志: " + path + ")";
  if (info->size <= kLogViewLimit) {
    auto text = env.readFile(path, kLogViewLimit);
    if (text) return *text;
  }
  // Too large (or grown meanwhile): the newest part, from a line start.
  auto file = env.readRegularNoFollow(path, 16 * kLogViewLimit);
  // A file that disappears between stat and this read gives the same text as one that was never
  // there.
  if (!file) return "(尚无日志: " + path + ")";
  std::string& all = file->second;
  if (all.size() <= kLogViewLimit) return all;
  // For a 20 MiB log the search starts at offset 4 MiB, and the text begins after the first line
  // break found from there. The result therefore stays below the 16 MiB limit and does not open
  // with half a line.
  size_t from = all.find('\n', all.size() - kLogViewLimit);
  // With no line break in the tail, the last 16 MiB are shown from the middle of a line rather
  // than nothing.
  return from == std::string::npos ? all.substr(all.size() - kLogViewLimit) : all.substr(from + 1);
}

// The window opens empty and is filled when the background read ends. The worker gets its own copy
// of path_, and the closure that touches text_ is dropped if the dialog has been destroyed by
// then.
LogsDialog::LogsDialog(QWidget* owner) : QDialog(owner), path_(logViewerPath()) {
  setObjectName("logsDialog");
  setWindowTitle(QStringLiteral("日志"));
  resize(800, 500);
  auto* box = new QVBoxLayout(this);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("logText");
  text_->setReadOnly(true);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->addWidget(text_);
  auto* row = addRow(box);
  row->addStretch();
  // "/a/logs/agent.log" gives "/a/logs". A path without a slash gives an empty dir, which the
  // click handler replaces with ".".
  std::string dir = path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
  connect(addPushButton(row, "openDirButton", QStringLiteral("打开日志目录")), &QPushButton::clicked,
          this, [dir] {
            // Not waited for; a failure to start is not reported.
            std::thread([dir] {
              // This thread can outlive the dialog, so it works on a copy of dir and uses no
              // member.
              platform::RunOptions opts;
              opts.argv = {"xdg-open", dir.empty() ? "." : dir};
              opts.timeout = std::chrono::seconds(30);
              (void)platform::runProcess(opts);
            }).detach();
          });
  connect(addPushButton(row, "closeButton", QStringLiteral("关闭")), &QPushButton::clicked, this,
          &QDialog::accept);
  // A large log is read off the window thread.
  runInBackground(
      this, [p = path_] { return logViewerText(p); },
      [this](std::string text) { text_->setPlainText(q(text)); });
}

AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("aboutDialog");
  setWindowTitle(QStringLiteral("关于"));
  resize(420, 240);
  auto* box = new QVBoxLayout(this);
  auto [version, build] = buildInfoText();
  addLabel(box, "nameLabel", QStringLiteral("Korvane"));
  addLabel(box, "versionLabel", q(version));
  addLabel(box, "buildLabel", q(build));
  connect(addPushButton(box, "closeButton", QStringLiteral("关闭")), &QPushButton::clicked, this,
          &QDialog::accept);
}

// Both scan buttons end in accept(), so the caller tells them apart by choice(), not by the result
// of exec(). Cancel and Escape leave choice_ at None.
NginxDiscoveryDialog::NginxDiscoveryDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("nginxDiscoveryDialog");
  setWindowTitle(QStringLiteral("Nginx 自动发现"));
  resize(600, 240);
  auto* box = new QVBoxLayout(this);
  addLabel(box, "modeLabel", QStringLiteral("选择扫描方式："));
  auto* top = addRow(box);
  connect(addPushButton(top, "scanDefaultButton", QStringLiteral("扫描默认路径")), &QPushButton::clicked,
          this, [this] {
            choice_ = Choice::Default;
            accept();
          });
  top->addStretch();
  addLabel(box, "pathsLabel", QStringLiteral("或者输入自定义路径（多个用空格分隔，支持 *.conf 这种通配符）："));
  paths_ = addLineEdit(box, "pathsEdit");
  paths_->setPlaceholderText(QStringLiteral("C:\\nginx\\conf\\vhost\\*.conf D:\\baota\\vhost\\nginx\\*.conf"));
  auto* row = addRow(box);
  row->addStretch();
  connect(addPushButton(row, "scanCustomButton", QStringLiteral("扫描自定义路径")), &QPushButton::clicked,
          this, &NginxDiscoveryDialog::scanCustom);
  connect(addPushButton(row, "cancelButton", QStringLiteral("取消")), &QPushButton::clicked, this,
          &QDialog::reject);
}

// Input without words shows a hint and keeps the dialog open with choice_ still None, so the user
// can correct it or cancel.
void NginxDiscoveryDialog::scanCustom() {
  auto words = util::splitWords(paths_->text().toStdString());
  if (words.empty()) {
    messageBox(this, BoxKind::Information, QStringLiteral("提示"),
               QStringLiteral("请填写路径或使用「扫描默认路径」"));
    return;
  }
  // Patterns and choice are set before accept(), because runNginxDiscovery reads them as soon as
  // exec() returns.
  patterns_ = std::move(words);
  choice_ = Choice::Custom;
  accept();
}

void ShowLogs(QWidget* owner) {
  LogsDialog dialog(owner);
  dialog.exec();
}

void showAbout(QWidget* owner) {
  AboutDialog dialog(owner);
  dialog.exec();
}

void runNginxDiscovery(QWidget* owner, CertModel* model) {
  NginxDiscoveryDialog dialog(owner);
  dialog.exec();
  switch (dialog.choice()) {
    case NginxDiscoveryDialog::Choice::None:
      return;
    case NginxDiscoveryDialog::Choice::Default:
      dialogs().runUpdateFunc(owner, QStringLiteral("Nginx 自动发现 - 默认路径"),
                              [] { return agent::certListOps().scanDefaultNginxPathsFunc(); });
      break;
    case NginxDiscoveryDialog::Choice::Custom:
      // The patterns are copied into the operation, so it does not depend on the dialog object.
      dialogs().runUpdateFunc(owner, QStringLiteral("Nginx 自动发现 - 自定义路径"), [p = dialog.patterns()] {
        return agent::certListOps().scanCustomNginxPathsFunc(p);
      });
      break;
  }
  // Reached only after a scan was handed over, since cancelling returned above. A null model skips
  // the refresh.
  if (model) model->Reload();
}

DialogOpeners::DialogOpeners()
    : runUpdateFunc([](QWidget* owner, const QString& title, Operation op) {
        RunUpdate(owner, title, std::move(op));
      }) {}

// The single instance is built on the first call and returned by mutable reference, so an opener
// replaced here applies to every later caller.
DialogOpeners& dialogs() {
  static DialogOpeners d;
  return d;
}

}  // namespace korvane::gui
