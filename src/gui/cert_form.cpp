/*
 * Shows the modal forms that add or edit a certificate record; ShowCertForm picks one and tells
 * whether something was saved. The add form starts loading the server's certificates when it is
 * built and stays usable meanwhile, since a domain can also be typed. Its save cleans the domain,
 * hands the add to a background call and locks the form until saveFinished either unlocks it with
 * an error or closes it. The edit form writes to the local store directly from its click handler.
 */
#include "gui/cert_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "agent/ops/certlist.h"
#include "db/database.h"
#include "gui/dialogs.h"
#include "gui/log_capture.h"
#include "gui/synchronise.h"
#include "gui/time_text.h"
#include "gui/widgets.h"
#include "util/diag_log.h"
#include "util/quote.h"

namespace korvane::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Takes the domain out of a list line or typed text by cutting at the first blank: "a.com  (note)"
// has it at index 5 and gives "a.com". Text that starts with a blank is not cut, because that
// would leave nothing; just its trailing blanks go, so blanks alone become an empty string.
std::string domainPart(const std::string& text) {
  size_t blank = text.find_first_of(" \t");
  std::string part = blank == std::string::npos || blank == 0 ? text : text.substr(0, blank);
  while (!part.empty() && isBlank(part.back())) part.pop_back();
  return part;
}

// Builds one line of the domain list. The domains must come first with a blank after them, because
// the selection handler and domainPart cut there to get the domain back.
std::string formatCertSummary(int64_t /*id*/, const std::string& domains, int64_t expiryMs) {
  // Without an expiry the domains stand alone; zero would otherwise be shown as a date long past.
  if (expiryMs == 0) return domains;
  // Whole seconds are enough for a date: 1999 ms becomes 1 s.
  platform::TimePoint at{std::chrono::seconds(expiryMs / 1000)};
  std::string date = localDate(at);
  if (platform::now() > at) return fmt::format("{}  (已过期 {})", domains, date);
  return fmt::format("{}  (到期: {})", domains, date);
}

CertAddDialog::CertAddDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("certAddDialog");
  setWindowTitle(QStringLiteral("添加证书"));
  resize(560, 320);
  auto* box = new QVBoxLayout(this);
  addLabel(box, "domainLabel", QStringLiteral("域名:"));
  domain_ = new QComboBox(this);
  domain_->setObjectName("domainCombo");
  domain_->setEditable(true);
  box->addWidget(domain_);
  hint_ = addLabel(box, "hintLabel", QStringLiteral("正在加载服务端的证书列表..."));
  setTextColour(hint_, 120, 120, 120);
  addLabel(box, "certPathLabel", QStringLiteral("证书路径 (.crt / .pem):"));
  certPath_ = addLineEdit(box, "certPathEdit");
  addLabel(box, "keyPathLabel", QStringLiteral("私钥路径 (.key):"));
  keyPath_ = addLineEdit(box, "keyPathEdit");
  error_ = addErrorLabel(box);
  auto* row = addRow(box);
  row->addStretch();
  save_ = addPushButton(row, "saveButton", QStringLiteral("保存"));
  cancel_ = addPushButton(row, "cancelButton", QStringLiteral("取消"));
  connect(save_, &QPushButton::clicked, this, &CertAddDialog::save);
  connect(cancel_, &QPushButton::clicked, this, &CertAddDialog::reject);
  // Picking a line puts its whole text, expiry note included, into the edit field; this cuts it
  // back to the part before the first blank. An index of -1 leaves empty text, which has no blank
  // and is left alone.
  connect(domain_, &QComboBox::currentIndexChanged, this, [this] {
    std::string text = domain_->currentText().toStdString();
    size_t blank = text.find_first_of(" \t");
    if (blank != std::string::npos && blank > 0) domain_->setEditText(q(text.substr(0, blank)));
  });
  runInBackground(
      this, [] { return agent::certListOps().listMirvoCertificatesFunc(); },
      [this](Result<std::vector<agent::CertSummary>> list) { listLoaded(list); });
}

void CertAddDialog::listLoaded(const Result<std::vector<agent::CertSummary>>& list) {
  if (!list) {
    hint_->setText(q("加载失败: " + list.error().text() + "（可手动输入域名）"));
    return;
  }
  if (list->empty()) {
    hint_->setText(QStringLiteral("服务端无可选证书 — 请先在 web UI 创建并执行证书申请流水线（也可手动输入域名）"));
    return;
  }
  // Taken before the items go in, because filling an empty combo box selects its first item and
  // overwrites the edit field.
  QString typed = domain_->currentText();
  QStringList lines;
  for (const auto& c : *list) lines << q(formatCertSummary(c.Id, c.Domains, c.ExpiresTime));
  {
    // Filling the list is no pick of the operator's: what was typed stays.
    QSignalBlocker quiet(domain_);
    domain_->addItems(lines);
    // With no line selected, a later pick of the first one is still an index change and reaches
    // the handler that trims the text.
    domain_->setCurrentIndex(-1);
    domain_->setEditText(typed);
  }
  hint_->setText(q(fmt::format("已加载 {} 个证书。选择后会自动取域名部分；也可手动输入。", list->size())));
}

void CertAddDialog::save() {
  if (saving_) return;
  try {
    util::DiagLog("[W3.save] click");
    std::string raw = domain_->currentText().toStdString();
    util::DiagLog("[W3.save] raw domain text={}", util::quoteText(raw));
    // Cleaned again here, since text typed by hand does not pass through the selection handler.
    std::string domain = domainPart(raw);
    std::string certPath = certPath_->text().toStdString();
    std::string keyPath = keyPath_->text().toStdString();
    util::DiagLog("[W3.save] cleaned domain={} certPath={} keyPath={}", util::quoteText(domain),
                  util::quoteText(certPath), util::quoteText(keyPath));
    // Input of blanks alone ends here too, as domainPart strips it to nothing.
    if (domain.empty()) {
      util::DiagLog("[W3.save] empty domain — abort");
      error_->setText(QStringLiteral("请输入或选择域名"));
      return;
    }
    util::DiagLog("[W3.save] calling agent.AddCertificateForGui...");
    // The add fetches over the network: off the window thread, the dialog
    // held open until it ends.
    saving_ = true;
    save_->setEnabled(false);
    cancel_->setEnabled(false);
    error_->clear();
    // The worker gets copies of the three strings, because widgets may be touched on the window
    // thread only.
    runInBackground(
        this,
        [domain, certPath, keyPath]() -> Status {
          // The outer catch covers just the click handler, so an exception in the background call
          // has to be turned into a failed Status here to reach saveFinished.
          try {
            return agent::certListOps().addCertificateFunc(domain, certPath, keyPath);
          } catch (const std::exception& e) {
            util::DiagLogPanic("[W3.save]", e.what());
            return fail(std::string("内部错误: ") + e.what());
          }
        },
        [this](Status s) { saveFinished(s); });
  } catch (const std::exception& e) {
    util::DiagLogPanic("[W3.save]", e.what());
    std::string message = std::string("内部错误: ") + e.what();
    AppendLog("[W3 save panic] " + message);
    error_->setText(q(message));
  }
}

void CertAddDialog::saveFinished(const Status& s) {
  util::DiagLog("[W3.save] AddCertificateForGui returned err={}", s ? "<nil>" : s.error().text());
  // Unlocked on either outcome and before anything else: while saving_ is set, save returns at
  // once and the dialog refuses to close, so a failed add could be neither retried nor cancelled.
  saving_ = false;
  save_->setEnabled(true);
  cancel_->setEnabled(true);
  if (!s) {
    // This prefix tells an exception caught in the background call from an ordinary failure, so it
    // must match the text built in save.
    if (s.error().text().starts_with("内部错误: ")) AppendLog("[W3 save panic] " + s.error().text());
    error_->setText(q(s.error().text()));
    return;
  }
  util::DiagLog("[W3.save] success — closing dialog");
  saved_ = true;
  accept();
}

void CertAddDialog::closeEvent(QCloseEvent* e) {
  if (saving_) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

// Escape calls reject without a click on the disabled cancel button, so the check in closeEvent is
// not enough.
void CertAddDialog::reject() {
  if (!saving_) QDialog::reject();
}

CertEditDialog::CertEditDialog(QWidget* owner, db::Certificate record)
    : QDialog(owner), record_(std::move(record)) {
  setObjectName("certEditDialog");
  setWindowTitle(QStringLiteral("编辑证书"));
  resize(560, 280);
  auto* box = new QVBoxLayout(this);
  addLabel(box, "domainLabel", QStringLiteral("域名:"));
  // The domain is shown but cannot be edited; save carries it over from record_.
  makeReadOnly(addLineEdit(box, "domainEdit", q(record_.Domain)));
  addLabel(box, "certPathLabel", QStringLiteral("证书路径 (.crt / .pem):"));
  certPath_ = addLineEdit(box, "certPathEdit", q(record_.CertPath));
  addLabel(box, "keyPathLabel", QStringLiteral("私钥路径 (.key):"));
  keyPath_ = addLineEdit(box, "keyPathEdit", q(record_.KeyPath));
  error_ = addErrorLabel(box);
  auto* row = addRow(box);
  row->addStretch();
  connect(addPushButton(row, "saveButton", QStringLiteral("保存")), &QPushButton::clicked, this,
          &CertEditDialog::save);
  connect(addPushButton(row, "cancelButton", QStringLiteral("取消")), &QPushButton::clicked, this,
          &CertEditDialog::reject);
}

void CertEditDialog::save() {
  // Works on a copy, so the fields not shown keep their values and a failed update leaves record_
  // as it was, with the dialog open for another try.
  db::Certificate changed = record_;
  changed.CertPath = certPath_->text().toStdString();
  changed.KeyPath = keyPath_->text().toStdString();
  if (auto s = db::UpdateCertificateInDBWrapper(changed); !s) {
    error_->setText(q(s.error().text()));
    return;
  }
  record_ = changed;
  saved_ = true;
  accept();
}

bool ShowCertForm(QWidget* owner, const std::optional<db::Certificate>& record) {
  if (record) {
    CertEditDialog dialog(owner, *record);
    dialog.exec();
    // The answer comes from saved(), which is set after a successful store update, and not from
    // the dialog's result code.
    return dialog.saved();
  }
  CertAddDialog dialog(owner);
  dialog.exec();
  return dialog.saved();
}

}  // namespace korvane::gui
