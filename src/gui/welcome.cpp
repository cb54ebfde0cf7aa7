/*
 * Shows the pairing form, runs the activation on a background thread and tells the caller whether
 * it succeeded. activate() checks the input, sets running_ and starts the work; finished()
 * receives the result on the window thread and clears running_. A failure leaves the form open for
 * another try, while a success sets paired_ and closes it. ShowWelcome returns paired_, so a
 * dialog closed without pairing gives false rather than an error.
 */
#include "gui/welcome.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "gui/app.h"
#include "gui/dialogs.h"
#include "gui/message_box.h"
#include "gui/operations.h"
#include "gui/synchronise.h"
#include "gui/widgets.h"
#include "util/trim.h"

namespace korvane::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Changed is tested first, so a newly set command is reported even though nginx was found as well.
// The last text covers the case where neither holds.
std::string pairedText(const cli::ActivationResult& r) {
  if (r.Changed) return "✓ 已检测到 nginx,并自动设置「重载命令」为:\n" + r.NewCmd;
  if (!r.NginxFound.empty())
    return "提示: 检测到 nginx (" + r.NginxFound + "),但未覆盖你已自定义的重载命令。";
  return "提示: 未在常见位置检测到 nginx "
         "可执行文件。\n如有需要,请去设置面板配置「默认重载命令」为绝对路径,"
         "否则后续 reload 步骤会失败。";
}

WelcomeDialog::WelcomeDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("welcomeDialog");
  setWindowTitle(QStringLiteral("首次激活向导"));
  resize(480, 320);
  auto* box = new QVBoxLayout(this);
  addLabel(box, "urlLabel", QStringLiteral("1. 服务端 URL（默认填好，自建用户可改）："));
  url_ = addLineEdit(box, "urlEdit", q(cli::defaultServerUrl()));
  addLabel(box, "hostLabel", QStringLiteral("2. 主机名："));
  host_ = addLineEdit(box, "hostEdit", q(cli::DefaultHostname()));
  addLabel(box, "codeLabel",
           QStringLiteral("3. 激活码（在 web 端「主机管理 → 下载 Windows GUI Agent」生成）："));
  code_ = addLineEdit(box, "codeEdit");
  error_ = addErrorLabel(box);
  activate_ = new QPushButton(QStringLiteral("激活"));
  activate_->setObjectName("activateButton");
  box->addWidget(activate_);
  connect(activate_, &QPushButton::clicked, this, [this] { activate(); });
}

void WelcomeDialog::closeEvent(QCloseEvent* e) {
  if (running_) return e->ignore();
  QDialog::closeEvent(e);
}

// QDialog turns Escape into reject() without a close event, so this override needs the running_
// test as well as closeEvent.
void WelcomeDialog::reject() {
  if (!running_) QDialog::reject();
}

void WelcomeDialog::activate() {
  // Surrounding space and trailing slashes are dropped before the check, so a lone "/" counts as
  // an empty URL and is refused.
  std::string url = util::trimSpace(url_->text().toStdString());
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string code = code_->text().toStdString();
  if (url.empty() || code.empty()) {
    error_->setText(QStringLiteral("URL 和激活码必填"));
    return;
  }
  // The flag holds the dialog open and the disabled button prevents a second activation alongside
  // the first; finished() undoes both for either outcome.
  running_ = true;
  activate_->setEnabled(false);
  // The fields are read here because widgets belong to the window thread; the worker gets copies
  // of the strings.
  std::string host = host_->text().toStdString();
  std::string version = versionText();
  runInBackground(
      this, [=] { return guiOps().activateFunc(url, code, host, version); },
      [this](Result<cli::ActivationResult> r) { finished(r); },
      // Stopped halfway, the code is used up and the credentials not saved;
      // the exchange has limits of its own.
      AtClose::Finish);
}

void WelcomeDialog::finished(const Result<cli::ActivationResult>& r) {
  running_ = false;
  activate_->setEnabled(true);
  if (!r) {
    error_->setText(q("激活失败: " + r.error().text()));
    return;
  }
  // Set before the message box, so the pairing is already recorded while that box is open.
  paired_ = true;
  messageBox(this, BoxKind::Information, QStringLiteral("激活成功"), q(pairedText(*r)));
  accept();
}

Result<bool> ShowWelcome(QWidget* owner) {
  WelcomeDialog dialog(owner);
  dialog.exec();
  return dialog.paired();
}

}  // namespace korvane::gui
