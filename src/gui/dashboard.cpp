/*
 * Builds the main window and turns button presses into dialogs or operations on the certificate
 * list. An operation on one record takes the selected record, asks the operator where needed, runs
 * the work and reloads model_. A reload of the model leads to updateStatus, so the count in the
 * status line follows the table. A timer refreshes that line when the reason for missing
 * heartbeats changes. The constructor must create status_ before its first Reload, because the
 * reload callback writes to that label.
 */
#include "gui/dashboard.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "agent/loop_lock.h"
#include "agent/ops/certlist.h"
#include "gui/app.h"
#include "gui/cert_model.h"
#include "gui/dialogs.h"
#include "gui/message_box.h"

namespace korvane::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Without it the operator would look for heartbeats from this window.
std::string whyNoHeartbeats() {
  // The daemon is checked first: when it serves, its text wins and the lock is not asked about. An
  // empty result leaves the status line without a suffix.
  if (agent::daemonServes()) return " | 心跳由本目录的 daemon 负责 (窗口不另发心跳)";
  if (auto fault = agent::loopLockFault(); !fault.empty())
    return " | 窗口暂不发心跳: " + fault;
  return "";
}

QPushButton* addButton(QHBoxLayout* row, QWidget* parent, const char* name, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(name);
  row->addWidget(b);
  return b;
}

}  // namespace

// An empty warning counts as consent without a question; otherwise the answer to the Yes/No box is
// the result. Callers ask before they start any work, so a No changes nothing.
bool confirmReloadPreflight(QWidget* owner) {
  std::string warning = agent::certListOps().reloadPreflightFunc();
  if (warning.empty()) return true;
  return messageBox(owner, BoxKind::Warning, QStringLiteral("Nginx reload 前置检查"),
                    q(warning + "\n\n仍要继续吗？（证书会写盘，但 reload 步骤可能失败）"));
}

MainWindow::MainWindow() {
  setObjectName("mainWindow");
  setWindowTitle(q("Korvane " + versionText()));
  resize(1100, 700);
  model_ = new CertModel(this);
  model_->onReloaded([this] { updateStatus(); });

  auto* box = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  connect(addButton(row, this, "addButton", "添加证书"), &QPushButton::clicked, this, &MainWindow::addRecord);
  connect(addButton(row, this, "deleteButton", "删除选中"), &QPushButton::clicked, this,
          &MainWindow::deleteSelected);
  connect(addButton(row, this, "updateButton", "更新选中"), &QPushButton::clicked, this,
          &MainWindow::updateSelected);
  connect(addButton(row, this, "forceButton", "强制重写选中"), &QPushButton::clicked, this,
          &MainWindow::forceRewriteSelected);
  connect(addButton(row, this, "updateAllButton", "立即更新全部"), &QPushButton::clicked, this,
          &MainWindow::updateAll);
  connect(addButton(row, this, "nginxButton", "Nginx 自动发现"), &QPushButton::clicked, this,
          [this] { dialogs().runNginxDiscoveryFunc(this, model_); });
  row->addStretch();
  connect(addButton(row, this, "settingsButton", "设置"), &QPushButton::clicked, this,
          [this] { (void)dialogs().showSettingsFunc(this); });
  connect(addButton(row, this, "logsButton", "日志"), &QPushButton::clicked, this,
          [this] { dialogs().showLogsFunc(this); });
  connect(addButton(row, this, "aboutButton", "关于"), &QPushButton::clicked, this,
          [this] { dialogs().showAboutFunc(this); });
  box->addLayout(row);

  table_ = new QTableView(this);
  table_->setObjectName("certTable");
  table_->setModel(model_);
  table_->setMinimumHeight(360);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int c = 0; c < CertModel::kColumns; ++c) table_->setColumnWidth(c, CertModel::kWidths[c]);
  connect(table_, &QTableView::activated, this, [this] { editCurrent(); });
  box->addWidget(table_);

  status_ = new QLabel(this);
  status_->setObjectName("statusLine");
  box->addWidget(status_);
  model_->Reload();
  // The window's loop takes over once the daemon stops or the lock can be
  // taken, while the window stays.
  auto* watch = new QTimer(this);
  connect(watch, &QTimer::timeout, this, [this] {
    // The texts are compared, so a change from one reason to another counts as well as its end,
    // and an unchanged state leaves the label alone.
    if (whyNoHeartbeats() != statusSaysNoLoop_) updateStatus();
  });
  watch->start(kStatusWatchPeriod);
}

void MainWindow::updateStatus() {
  auto [version, build] = buildInfoText();
  std::string line = fmt::format("共 {} 个证书 | {} | {}", model_->rowCount(), version, build);
  // The same string is stored for the timer and shown: asking twice could store one state and show
  // another.
  statusSaysNoLoop_ = whyNoHeartbeats();
  line += statusSaysNoLoop_;
  status_->setText(q(line));
}

std::optional<db::Certificate> MainWindow::selected() {
  // -1 stands for no current row. The row is also held against rowCount, because it indexes rows()
  // directly: with 3 records, rows 0 to 2 pass.
  int row = table_->currentIndex().isValid() ? table_->currentIndex().row() : -1;
  if (row >= 0 && row < model_->rowCount()) return model_->rows()[static_cast<size_t>(row)];
  messageBox(this, BoxKind::Information, QStringLiteral("提示"), QStringLiteral("请先在表格里选中一行证书"));
  return std::nullopt;
}

void MainWindow::runAndReload(const QString& title, std::function<Status()> op) {
  // The opener returns no result, so the table is reloaded after a failed operation as well as a
  // good one.
  dialogs().runUpdateFunc(this, title, std::move(op));
  model_->Reload();
}

void MainWindow::addRecord() {
  if (dialogs().showCertFormFunc(this, std::nullopt)) model_->Reload();
}

void MainWindow::editCurrent() {
  int row = table_->currentIndex().isValid() ? table_->currentIndex().row() : -1;
  if (row < 0 || row >= model_->rowCount()) return;
  // A copy keeps the record valid if the model's rows change while the form is open.
  db::Certificate record = model_->rows()[static_cast<size_t>(row)];
  if (dialogs().showCertFormFunc(this, record)) model_->Reload();
}

void MainWindow::deleteSelected() {
  auto rec = selected();
  if (!rec) return;
  std::string text = fmt::format(
      "确定从列表里删除 {} 吗？\n\n• 仅从 agent 的本地数据库移除该记录\n• 磁盘上的证书文件 ({}) "
      "和私钥文件 ({}) 不会被删除\n• 如果 nginx 还在用这两个文件,请不要手动删它们\n",
      rec->Domain, rec->CertPath, rec->KeyPath);
  if (!messageBox(this, BoxKind::Question, QStringLiteral("确认删除"), q(text))) return;
  // This runs directly and not through runAndReload, so there is no progress dialog; on failure
  // the table is not reloaded.
  if (auto s = agent::certListOps().deleteCertificateFunc(rec->ID); !s) {
    messageBox(this, BoxKind::Error, QStringLiteral("删除失败"), q(s.error().text()));
    return;
  }
  model_->Reload();
}

void MainWindow::updateSelected() {
  auto rec = selected();
  // The order matters: without a selection the hint appears and the pre-check is not run.
  if (!rec || !confirmReloadPreflight(this)) return;
  runAndReload(q("更新证书: " + rec->Domain),
               [r = *rec] { return agent::certListOps().updateOneCertificateFunc(true, r); });
}

// Asks at most twice: first whether to rewrite, then, if the pre-check warns, whether to go on. A
// No to either ends it before the operation starts.
void MainWindow::forceRewriteSelected() {
  auto rec = selected();
  if (!rec) return;
  std::string text = fmt::format(
      "将从服务端重新拉取 {} 的证书并写盘 + 跑 reload 命令，\n即使本地内容已经一致也照样写。\n\n继续？",
      rec->Domain);
  if (!messageBox(this, BoxKind::Question, QStringLiteral("确认强制重写"), q(text))) return;
  if (!confirmReloadPreflight(this)) return;
  runAndReload(q("强制重写证书: " + rec->Domain),
               [r = *rec] { return agent::certListOps().forceRewriteCertificateFunc(r); });
}

void MainWindow::updateAll() {
  if (!confirmReloadPreflight(this)) return;
  runAndReload(QStringLiteral("更新所有证书"),
               [] { return agent::certListOps().updateAllCertificatesFunc(); });
}

}  // namespace korvane::gui
