/*
 * Edits the default reload command and the renewal days in the config store and manages the daily
 * scheduled task. The two are separate: save writes the command and the days, while the task
 * buttons act at once through runTaskChange, which takes the time field's text. Task calls run in
 * the background and their results reach callbacks that update the widgets, so the task buttons
 * stay disabled while a call is under way. ShowSettings runs the dialog modally and returns its
 * result code.
 */
#include "gui/settings.h"

#include <QVBoxLayout>

#include <charconv>

#include "config/store.h"
#include "gui/dialogs.h"
#include "gui/synchronise.h"
#include "gui/widgets.h"
#include "schedule/schtasks.h"

namespace korvane::gui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string orDefault(const char* key, const char* fallback) {
  // A failed read and an empty value both give the fallback, so the field does not start blank.
  std::string v = config::GetConfig("", key).value_or("");
  return v.empty() ? fallback : v;
}

}  // namespace

bool isWholeNumber(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Refuses an empty text and a lone sign, which also makes whole[0] below valid.
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // The sign goes to from_chars for the range check ('+' it does not take).
  std::string_view whole = text;
  if (whole[0] == '+') whole.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // from_chars reports a value outside the range in ec: 9223372036854775807 passes,
  // 9223372036854775808 does not, and "+5" is read as 5.
  return ec == std::errc() && end == whole.data() + whole.size();
}

SettingsDialog::SettingsDialog(QWidget* owner) : QDialog(owner) {
  setObjectName("settingsDialog");
  setWindowTitle(QStringLiteral("设置"));
  resize(520, 360);
  auto* box = new QVBoxLayout(this);
  addLabel(box, "reloadLabel", QStringLiteral("默认重载命令:"));
  reload_ = addLineEdit(box, "reloadEdit", q(orDefault("restart_cmd", "nginx -s reload")));
  addLabel(box, "daysLabel", QStringLiteral("提前续期天数:"));
  days_ = addLineEdit(box, "daysEdit", q(orDefault("before_expiration_day", "10")));
  addLabel(box, "timeLabel", QStringLiteral("每日运行时间 (HH:MM, 24h):"));
  time_ = addLineEdit(box, "timeEdit", QStringLiteral("04:00"));
  task_ = addLabel(box, "taskLabel", QStringLiteral("计划任务: 查询中..."));
  auto* taskRow = addRow(box);
  create_ = addPushButton(taskRow, "createTaskButton", QStringLiteral("启用 / 重新创建计划任务"));
  delete_ = addPushButton(taskRow, "deleteTaskButton", QStringLiteral("删除计划任务"));
  error_ = addErrorLabel(box);
  auto* row = addRow(box);
  row->addStretch();
  connect(addPushButton(row, "saveButton", QStringLiteral("保存")), &QPushButton::clicked, this,
          &SettingsDialog::save);
  connect(addPushButton(row, "cancelButton", QStringLiteral("取消")), &QPushButton::clicked, this,
          &SettingsDialog::reject);
  connect(create_, &QPushButton::clicked, this, [this] { runTaskChange(true); });
  connect(delete_, &QPushButton::clicked, this, [this] { runTaskChange(false); });

  // Asking the Task Scheduler may take a while: the window stays responsive.
  create_->setEnabled(false);
  // Held back until the first query answers, so its late reply cannot overwrite the text of a
  // newer change.
  delete_->setEnabled(false);
  runInBackground(
      this, [] { return schedule::QueryTaskStatus(); },
      [this](std::string state) {
        task_->setText(q("计划任务: " + state));
        create_->setEnabled(true);
        delete_->setEnabled(true);
      });
}

void SettingsDialog::runTaskChange(bool create) {
  // Read once before the work starts and copied into both lambdas, so the text shown on success
  // names the time that was asked for even if the field was edited meanwhile.
  std::string time = time_->text().toStdString();
  create_->setEnabled(false);
  delete_->setEnabled(false);
  runInBackground(
      this,
      [create, time] { return create ? schedule::CreateOrReplaceTask(time) : schedule::DeleteTask(); },
      [this, create, time](Status s) {
        create_->setEnabled(true);
        delete_->setEnabled(true);
        // On failure the task line keeps its former text; success clears an earlier error.
        if (!s) {
          error_->setText(q(s.error().text()));
          return;
        }
        task_->setText(create ? q("计划任务: 已启用，每日 " + time) : QStringLiteral("计划任务: 未启用"));
        error_->clear();
      });
}

void SettingsDialog::save() {
  std::string days = days_->text().toStdString();
  // Checked before either write, so a bad number stores nothing.
  if (!isWholeNumber(days)) {
    error_->setText(QStringLiteral("提前续期天数必须是整数"));
    return;
  }
  if (auto s = config::SetConfig("", "restart_cmd", reload_->text().toStdString()); !s) {
    error_->setText(q(s.error().text()));
    return;
  }
  if (auto s = config::SetConfig("", "before_expiration_day", days); !s) {
    error_->setText(q(s.error().text()));
    return;
  }
  accept();
}

int ShowSettings(QWidget* owner) {
  SettingsDialog dialog(owner);
  return dialog.exec();
}

}  // namespace korvane::gui
