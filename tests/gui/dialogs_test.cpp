/*
 * Tests the smaller dialogs by filling in their fields, clicking their buttons and reading back
 * labels, stored settings and recorded calls. A modal box or dialog blocks its caller, so tests
 * that open one first queue a timer, which acts from inside the dialog's own event loop. Pairing
 * talks to a MirvoDouble server and the scheduled task to a FakeSchtasks, so both sides of each
 * exchange can be checked. Work in the background is awaited with settleUntil, usually on a button
 * being enabled again or a text filling in. Two tables cover the plain text helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "agent/ops/certlist.h"
#include "gui/dialogs.h"
#include "gui/log_capture.h"
#include "gui/settings.h"
#include "gui/small_dialogs.h"
#include "gui/welcome.h"
#include "gui_fixture.h"
#include "schedule/schtasks.h"
#include "support/mirvo/mirvo_double.h"
#include "support/schtasks/fake_schtasks.h"

namespace korvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string text(QLabel* l) { return l->text().toStdString(); }

// What a box showed, copied before the press because the box is gone once the call returns.
struct BoxSeen {
  std::string caption;
  std::vector<std::string> buttons;
  bool critical = false;
};

// Answers the next modal box by the button labelled press.
void pressWhenShown(const QString& press, BoxSeen& seen) {
  // Must be started before the box opens: the box blocks its caller, and only timers and other
  // events still run. seen has to live until the box has closed.
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, press, &seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Not open yet, so the timer tries again at its next tick.
    if (!box) return;
    seen.caption = box->windowTitle().toStdString();
    seen.critical = box->icon() == QMessageBox::Critical;
    for (auto* b : box->buttons()) seen.buttons.push_back(b->text().toStdString());
    // press has to match a label exactly, since this click is what closes the box and lets the
    // caller go on.
    for (auto* b : box->buttons())
      if (b->text() == press) b->click();
    poll->stop();
    // Deleted later and not at once, because this code runs inside the timer's own signal.
    poll->deleteLater();
  });
  poll->start(10);
}

// The real boxes, not the tests' stand-in: Chinese buttons, Yes and No told
// apart.
TEST(MessageBox, ChineseButtonsAndTheAnswer) {
  // Question and warning offer Yes and No and return the choice; information and error have a
  // single button and return true.
  struct Case {
    BoxKind kind;
    const char* press;
    std::vector<std::string> buttons;
    bool answer;
  } cases[] = {
      {BoxKind::Question, "否", {"是", "否"}, false},
      {BoxKind::Question, "是", {"是", "否"}, true},
      {BoxKind::Warning, "否", {"是", "否"}, false},
      {BoxKind::Information, "确定", {"确定"}, true},
      {BoxKind::Error, "确定", {"确定"}, true},
  };
  for (const auto& c : cases) {
    BoxSeen seen;
    pressWhenShown(QString::fromUtf8(c.press), seen);
    // Returns only after the timer has pressed the button, so seen is complete below.
    bool answer = messageBox(nullptr, c.kind, QStringLiteral("确认删除"), QStringLiteral("text"));
    EXPECT_EQ(answer, c.answer) << c.press;
    EXPECT_EQ(seen.caption, "确认删除");
    EXPECT_EQ(seen.buttons, c.buttons) << c.press;
    EXPECT_EQ(seen.critical, c.kind == BoxKind::Error);
  }
}

class WelcomeTest : public GuiTest {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so server_ is not used when the
  // server did not start. Only the code AB12 is registered for acceptance.
  void SetUp() override {
    GuiTest::SetUp();
    auto started = testing::MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->acceptCode("AB12", {"kid-1", "secret-1", 42});
  }
  std::unique_ptr<testing::MirvoDouble> server_;
};

// Three attempts on one dialog: an address that is empty once tidied, a wrong code, then the right
// one. The dialog must stay usable after each refusal.
TEST_F(WelcomeTest, PairsAgainstTheServerAfterAFailedTry) {
  WelcomeDialog d(nullptr);
  d.show();
  auto* url = child<QLineEdit>(&d, "urlEdit");
  auto* code = child<QLineEdit>(&d, "codeEdit");
  auto* error = child<QLabel>(&d, "errorLabel");
  auto* activate = child<QPushButton>(&d, "activateButton");
  EXPECT_FALSE(url->text().isEmpty());
  EXPECT_FALSE(child<QLineEdit>(&d, "hostEdit")->text().isEmpty());

  // Blanks and slashes are stripped, and nothing is left, so this counts as a missing address.
  url->setText(" /// ");
  code->setText("AB12");
  activate->click();
  EXPECT_EQ(text(error), "URL 和激活码必填");

  // The same tidying must remove the blanks and the two slashes here; the address saved at the end
  // is compared with the plain one.
  url->setText(QString::fromStdString(" " + server_->url() + "// "));
  child<QLineEdit>(&d, "hostEdit")->setText("web-1");
  code->setText("WRONG");
  activate->click();
  EXPECT_FALSE(activate->isEnabled());
  // Closing is refused while the request is under way, and the dialog stays open after the failure
  // too.
  d.close();
  EXPECT_TRUE(d.isVisible()) << "closed while pairing runs";
  ASSERT_TRUE(settleUntil([&] { return activate->isEnabled(); }));
  EXPECT_THAT(text(error), ::testing::StartsWith("激活失败: "));
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.paired());

  code->setText("AB12");
  activate->click();
  ASSERT_TRUE(settleUntil([&] { return d.paired(); }));
  EXPECT_FALSE(d.isVisible());
  // The only box is the one for success; both failures were reported in the dialog's own label.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "激活成功");
  EXPECT_EQ(config::GetConfig("", "is_init").value_or(""), "1");
  EXPECT_EQ(config::GetConfig("", "hostname").value_or(""), "web-1");
  EXPECT_EQ(config::GetThirdConfig("mirvo", "api_url").value_or(""), server_->url());
  // One request for the wrong code and one for the right one. The attempt without an address never
  // reached the server.
  EXPECT_EQ(server_->requests(testing::kActivatePath).size(), 2u);
}

// Changed decides first. Without it, a found nginx means the user's own reload command was kept,
// and an empty NginxFound gives the advice to set an absolute path.
TEST(PairedText, ChosenFromTheOutcome) {
  cli::ActivationResult r;
  r.Changed = true;
  r.NewCmd = "/usr/sbin/nginx -s reload";
  r.NginxFound = "/usr/sbin/nginx";
  EXPECT_EQ(pairedText(r), "✓ 已检测到 nginx,并自动设置「重载命令」为:\n/usr/sbin/nginx -s reload");
  r.Changed = false;
  EXPECT_EQ(pairedText(r), "提示: 检测到 nginx (/usr/sbin/nginx),但未覆盖你已自定义的重载命令。");
  r.NginxFound.clear();
  EXPECT_EQ(pairedText(r),
            "提示: 未在常见位置检测到 nginx 可执行文件。\n如有需要,请去设置面板配置「默认重载命令」为绝对路径,"
            "否则后续 reload 步骤会失败。");
}

// One optional sign, then digits only, within the signed 64-bit range: 9223372036854775807 passes
// and one more does not. Blanks are refused, not trimmed.
TEST(WholeNumber, Table) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {{"10", true},  {"-3", true},   {"+7", true},  {"0", true},
               {"9223372036854775807", true}, {"-9223372036854775808", true},
               {"9223372036854775808", false}, {" 10", false}, {"10 ", false}, {"ten", false},
               {"1.5", false}, {"", false},   {"+", false},  {"+-1", false}};
  for (const auto& c : cases) EXPECT_EQ(isWholeNumber(c.in), c.ok) << c.in;
}

class SettingsTest : public GuiTest {
 protected:
  testing::FakeSchtasks schtasks_;
  std::string task(QWidget& d) { return text(child<QLabel>(&d, "taskLabel")); }
  std::string error(QWidget& d) { return text(child<QLabel>(&d, "errorLabel")); }
  // The create button is disabled while a task command runs, so this tells when the labels can be
  // trusted to show its result.
  bool idle(QWidget& d) { return child<QPushButton>(&d, "createTaskButton")->isEnabled(); }
};

TEST_F(SettingsTest, DefaultsShownAndSavedAndLeadDaysChecked) {
  SettingsDialog d(nullptr);
  // The dialog asks for the task's state as it opens; that answer has to be in before the label is
  // read.
  ASSERT_TRUE(settleUntil([&] { return idle(d); }));
  EXPECT_EQ(task(d), "计划任务: 未启用");
  auto* days = child<QLineEdit>(&d, "daysEdit");
  EXPECT_EQ(child<QLineEdit>(&d, "reloadEdit")->text().toStdString(), "nginx -s reload");
  EXPECT_EQ(days->text().toStdString(), "10");
  EXPECT_EQ(child<QLineEdit>(&d, "timeEdit")->text().toStdString(), "04:00");
  for (const char* bad : {" 10", "ten", "1.5"}) {
    days->setText(bad);
    child<QPushButton>(&d, "saveButton")->click();
    EXPECT_EQ(error(d), "提前续期天数必须是整数") << bad;
    // The "?" would appear if the setting could not be read, so an empty text proves that it was
    // read and that nothing was saved.
    EXPECT_EQ(config::GetConfig("", "before_expiration_day").value_or("?"), "") << bad;
  }
  // A negative number is still a whole number and is stored as typed.
  days->setText("-3");
  d.show();
  child<QPushButton>(&d, "saveButton")->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(config::GetConfig("", "before_expiration_day").value_or(""), "-3");
  // Saving also stores the reload command that was only shown as a default.
  EXPECT_EQ(config::GetConfig("", "restart_cmd").value_or(""), "nginx -s reload");
}

TEST_F(SettingsTest, TaskButtonsAgainstSchtasks) {
  SettingsDialog d(nullptr);
  ASSERT_TRUE(settleUntil([&] { return idle(d); }));
  auto* time = child<QLineEdit>(&d, "timeEdit");
  // The hour needs two digits and may not exceed 23.
  for (const char* bad : {"4:00", "24:00"}) {
    time->setText(bad);
    child<QPushButton>(&d, "createTaskButton")->click();
    ASSERT_TRUE(settleUntil([&] { return idle(d); }));
    EXPECT_EQ(error(d), "invalid time, want HH:MM") << bad;
  }
  time->setText("23:59");
  child<QPushButton>(&d, "createTaskButton")->click();
  ASSERT_TRUE(settleUntil([&] { return idle(d); }));
  EXPECT_EQ(task(d), "计划任务: 已启用，每日 23:59");
  EXPECT_EQ(error(d), "");
  EXPECT_TRUE(schtasks_.taskXml(schedule::kTaskName));

  // A new dialog learns from schtasks only that the task exists, so its label carries no time,
  // unlike the one that had just created it.
  SettingsDialog again(nullptr);
  ASSERT_TRUE(settleUntil([&] { return idle(again); }));
  EXPECT_EQ(task(again), "计划任务: 已启用");
  child<QPushButton>(&again, "deleteTaskButton")->click();
  ASSERT_TRUE(settleUntil([&] { return idle(again); }));
  EXPECT_EQ(task(again), "计划任务: 未启用");
  EXPECT_FALSE(schtasks_.taskXml(schedule::kTaskName));

  // The tool's own output must follow the exit status unchanged, down to the final newline.
  schtasks_.failWith("ERROR: Access is denied.\n");
  child<QPushButton>(&again, "deleteTaskButton")->click();
  ASSERT_TRUE(settleUntil([&] { return idle(again); }));
  EXPECT_EQ(error(again), "schtasks delete failed: exit status 1: ERROR: Access is denied.\n");
}

TEST_F(GuiTest, LogViewerShowsTheFileOrWhereItWouldBe) {
  {
    // Scoped so that this dialog is gone before the log is written; the second one then reads the
    // file afresh.
    LogsDialog d(nullptr);
    // The text is empty until loading has finished, so any content marks the end, be it the log or
    // the note that there is none.
    ASSERT_TRUE(settleUntil([&] { return !d.text()->toPlainText().isEmpty(); }));
    EXPECT_EQ(d.text()->toPlainText().toStdString(), "(尚无日志: " + agentLog() + ")");
  }
  AppendLog("=== 日志 ===");
  LogsDialog d(nullptr);
  ASSERT_TRUE(settleUntil([&] { return !d.text()->toPlainText().isEmpty(); }));
  EXPECT_EQ(d.text()->toPlainText().toStdString(), "=== 日志 ===\n");
}

TEST_F(GuiTest, AboutShowsVersionAndBuildLines) {
  // A version of blanks only becomes "unknown", while the build time merely loses its surrounding
  // blanks.
  setBuildTexts("  ", " 2026-12-17 ");
  AboutDialog d(nullptr);
  EXPECT_EQ(text(child<QLabel>(&d, "nameLabel")), "Korvane");
  EXPECT_EQ(text(child<QLabel>(&d, "versionLabel")), "版本: unknown");
  EXPECT_EQ(text(child<QLabel>(&d, "buildLabel")), "编译时间: 2026-12-17");
}

TEST_F(GuiTest, NginxDiscoverySplitsCustomPathsAndHintsWhenEmpty) {
  NginxDiscoveryDialog d(nullptr);
  d.show();
  auto* paths = child<QLineEdit>(&d, "pathsEdit");
  // Blanks hold no path, so the hint appears and the dialog stays open for another try.
  paths->setText("   ");
  child<QPushButton>(&d, "scanCustomButton")->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "请填写路径或使用「扫描默认路径」");
  EXPECT_TRUE(d.isVisible());
  // Split at any run of blanks or tabs; the patterns are passed on with their wildcards
  // unexpanded.
  paths->setText("  /etc/nginx/*.conf \t /srv/vhost/*.conf  ");
  child<QPushButton>(&d, "scanCustomButton")->click();
  EXPECT_EQ(d.choice(), NginxDiscoveryDialog::Choice::Custom);
  EXPECT_THAT(d.patterns(), ElementsAre("/etc/nginx/*.conf", "/srv/vhost/*.conf"));
  EXPECT_FALSE(d.isVisible());
}

TEST_F(GuiTest, NginxDiscoveryRunsTheScanInTheProgressDialog) {
  std::vector<std::string> runs;
  std::vector<std::vector<std::string>> scans;
  // Runs the operation straight away in place of the progress dialog, so the scan has happened by
  // the time runNginxDiscovery returns.
  auto run = dialogs().runUpdateFunc.override([&](QWidget*, const QString& title, Operation op) {
    runs.push_back(title.toStdString());
    (void)op();
  });
  auto scan = agent::certListOps().scanCustomNginxPathsFunc.override(
      [&](const std::vector<std::string>& p) -> Status {
        scans.push_back(p);
        return {};
      });
  // Queued before the call below, which blocks in the modal dialog; the timer fires in that
  // dialog's loop, fills in the field and closes it by starting the scan.
  QTimer::singleShot(0, [] {
    auto* d = QApplication::activeModalWidget();
    d->findChild<QLineEdit*>("pathsEdit")->setText(" a.conf  b/*.conf ");
    d->findChild<QPushButton*>("scanCustomButton")->click();
  });
  runNginxDiscovery(nullptr, nullptr);
  EXPECT_THAT(runs, ElementsAre("Nginx 自动发现 - 自定义路径"));
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_THAT(scans[0], ElementsAre("a.conf", "b/*.conf"));
}

}  // namespace
}  // namespace korvane::gui
