/*
 * Drives the main window and the certificate dialogs through their real widgets, looked up by
 * object name, and checks the store, the model and the texts shown. The fixtures override the
 * operation hooks with lambdas that record each call and return a preset answer, so a click can be
 * followed from the button through the confirmations to the operation. Message boxes land in boxes
 * and take their replies from answers. Results that arrive later are awaited with settleUntil. One
 * test installs the real operations instead, to follow failing updates to the final status text,
 * and two tables check the text helpers without a window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include "agent/ops/certlist.h"
#include "certlist/operations.h"
#include "gui/cert_form.h"
#include "gui/cert_model.h"
#include "gui/dashboard.h"
#include "gui/dialogs.h"
#include "gui/progress.h"
#include "gui/time_text.h"
#include "gui_fixture.h"

namespace korvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One use of the replaced progress dialog: the title it was given and what the operation returned.
struct UpdateRun {
  std::string title;
  Status result;
};

// The recording vectors are declared before the overrides, so they are destroyed after them and
// the lambdas never outlive what they write to. Keep that order when adding members.
class DashboardTest : public GuiTest {
 protected:
  std::vector<UpdateRun> runs;
  std::vector<std::string> calls;
  std::string preflightWarning;
  // Runs the operation at once on the calling thread, so a test can check its effects directly
  // after the click.
  platform::Hook<void(QWidget*, const QString&, Operation)>::Override run_ =
      dialogs().runUpdateFunc.override([this](QWidget*, const QString& title, Operation op) {
        runs.push_back({title.toStdString(), op()});
      });
  // An empty preflightWarning means nothing to warn about; a test sets it to make the second box
  // appear.
  platform::Hook<std::string()>::Override preflight_ =
      agent::certListOps().reloadPreflightFunc.override([this] {
        calls.push_back("preflight");
        return preflightWarning;
      });
  platform::Hook<Status(bool, const db::Certificate&)>::Override one_ =
      agent::certListOps().updateOneCertificateFunc.override(
          [this](bool force, const db::Certificate& r) -> Status {
            // Records the force flag too, so "update true a.example" pins down both arguments the
            // window passes.
            calls.push_back(fmt::format("update {} {}", force, r.Domain));
            return {};
          });
  platform::Hook<Status(const db::Certificate&)>::Override force_ =
      agent::certListOps().forceRewriteCertificateFunc.override([this](const db::Certificate& r) -> Status {
        calls.push_back("force " + r.Domain);
        return {};
      });
  // Fails on purpose: the window has to reload its table after a failed run as well.
  platform::Hook<Status()>::Override all_ =
      agent::certListOps().updateAllCertificatesFunc.override([this]() -> Status {
        calls.push_back("all");
        return fail("one failed");
      });

  // Sets the current row without a mouse; column 0 is enough because the buttons work on the whole
  // row.
  void select(MainWindow& w, int row) { w.table()->setCurrentIndex(w.model()->index(row, 0)); }
  std::string statusLine(MainWindow& w) { return child<QLabel>(&w, "statusLine")->text().toStdString(); }
  // click() runs the connected slots before it returns, so no waiting is needed unless the slot
  // itself starts something that finishes later.
  void click(MainWindow& w, const char* name) { child<QPushButton>(&w, name)->click(); }
};

TEST_F(DashboardTest, TableShowsTheStoreWithTimesAndCount) {
  auto a = addRecord("a.example");
  auto b = addRecord("商城.例子.中国");
  (void)b;
  // A copy of the first record with creation time 0, which must show as an empty cell and not as a
  // date in 1970.
  db::Certificate noCreate = a;
  noCreate.Domain = "c.example";
  noCreate.CreateTime = 0;
  ASSERT_TRUE(db::AddCertificateToDBWrapper(noCreate));
  MainWindow w;
  EXPECT_EQ(w.windowTitle().toStdString(), "Korvane 1.2.3");
  ASSERT_EQ(w.model()->rowCount(), 3);
  EXPECT_EQ(w.model()->value(1, 1).toString().toStdString(), "商城.例子.中国");
  EXPECT_EQ(w.model()->value(0, 0).toLongLong(), w.model()->rows()[0].ID);
  EXPECT_EQ(w.model()->value(0, 2).toString().toStdString(), formatUnixTime(1800000000));
  // Row 2 is the record without a creation time, column 3 its creation time.
  EXPECT_EQ(w.model()->value(2, 3).toString().toStdString(), "");
  EXPECT_EQ(w.model()->value(0, 5).toString().toStdString(), "/srv/a.example.key");
  EXPECT_EQ(w.model()->value(0, 6).toString().toStdString(), "");
  EXPECT_EQ(w.model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), "证书路径");
  EXPECT_EQ(statusLine(w), "共 3 个证书 | 版本: 1.2.3 | 编译时间: 2026-12-17T04:00:00Z");
}

// Beside the daemon of this directory the window runs no heartbeat loop;
// once its own loop has taken over, the open window stops saying so.
TEST_F(DashboardTest, StatusLineSaysWhileTheDaemonSendsTheHeartbeats) {
  addRecord("a.example");
  // Set before the window is built, because the very first status text must already carry the
  // note.
  agent::setDaemonServes(true);
  MainWindow w;
  const std::string plain = "共 1 个证书 | 版本: 1.2.3 | 编译时间: 2026-12-17T04:00:00Z";
  EXPECT_EQ(statusLine(w), plain + " | 心跳由本目录的 daemon 负责 (窗口不另发心跳)");
  agent::setDaemonServes(false);
  // Nothing tells the window of the change here; it has to notice by itself, hence the wait.
  EXPECT_TRUE(settleUntil([&] { return statusLine(w) == plain; })) << statusLine(w);
}

// While the lock cannot be taken for another reason (a FIFO or a folder
// where the lock file goes), the window says why it sends no heartbeats,
// and stops saying so once its loop runs.
TEST_F(DashboardTest, StatusLineSaysWhyTheWindowCannotTakeTheLoop) {
  const std::string fault =
      "cannot lock the working directory: config/daemon.lock is not a regular file";
  // The fault text is shown word for word behind the prefix, and an empty one means there is no
  // fault and removes the note.
  agent::setLoopLockFault(fault);
  MainWindow w;
  const std::string plain = "共 0 个证书 | 版本: 1.2.3 | 编译时间: 2026-12-17T04:00:00Z";
  EXPECT_EQ(statusLine(w), plain + " | 窗口暂不发心跳: " + fault);
  agent::setLoopLockFault("");
  EXPECT_TRUE(settleUntil([&] { return statusLine(w) == plain; })) << statusLine(w);
}

TEST_F(DashboardTest, LongCellsShowWholeInTheirTooltips) {
  // 70 letters plus ".example" make 78 characters, and the paths built from them are longer still.
  // The ID column offers no tooltip.
  std::string domain = std::string(70, 'd') + ".example";
  addRecord(domain);
  MainWindow w;
  auto tip = [&](int column) {
    return w.model()->data(w.model()->index(0, column), Qt::ToolTipRole).toString().toStdString();
  };
  EXPECT_EQ(tip(1), domain);
  EXPECT_EQ(tip(4), "/srv/" + domain + ".crt");
  EXPECT_EQ(tip(5), "/srv/" + domain + ".key");
  EXPECT_EQ(tip(0), "");
}

// The table has a record but no current row, so each of the three buttons must stop at the hint,
// before the pre-check and before any run.
TEST_F(DashboardTest, WithoutSelectionOnlyTheHint) {
  addRecord("a.example");
  MainWindow w;
  bool opened = false;
  // Stands in for the edit form; returning false means nothing was saved.
  auto form = dialogs().showCertFormFunc.override([&](QWidget*, const std::optional<db::Certificate>&) {
    opened = true;
    return false;
  });
  for (const char* name : {"deleteButton", "updateButton", "forceButton"}) click(w, name);
  ASSERT_EQ(boxes.size(), 3u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.kind, BoxKind::Information);
    EXPECT_EQ(b.caption, "提示");
    EXPECT_EQ(b.text, "请先在表格里选中一行证书");
  }
  // An invalid index belongs to no row, so the editor must stay shut.
  emit w.table()->activated(QModelIndex());
  EXPECT_FALSE(opened);
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_THAT(runs, IsEmpty());
  EXPECT_EQ(w.model()->rowCount(), 1);
}

TEST_F(DashboardTest, DeleteAnsweredBothWays) {
  addRecord("a.example");
  addRecord("b.example");
  MainWindow w;
  select(w, 0);
  // Each box uses up one answer. This one is No, and the record must survive it.
  answers = {false};
  click(w, "deleteButton");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, BoxKind::Question);
  EXPECT_EQ(boxes[0].caption, "确认删除");
  EXPECT_EQ(boxes[0].text,
            "确定从列表里删除 a.example 吗？\n\n• 仅从 agent 的本地数据库移除该记录\n• 磁盘上的证书文件 "
            "(/srv/a.example.crt) 和私钥文件 (/srv/a.example.key) 不会被删除\n• 如果 nginx "
            "还在用这两个文件,请不要手动删它们\n");
  EXPECT_EQ(db::GetAllCertificatesWrapper()->size(), 2u);
  // No answer is left now, and the box then counts as answered Yes. The row is still current after
  // the refusal, so it need not be selected again.
  click(w, "deleteButton");
  // The store is read first and the table after it, so a row that vanished only from the view
  // would not pass.
  auto left = db::GetAllCertificatesWrapper();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Domain, "b.example");
  EXPECT_EQ(w.model()->rowCount(), 1);
  EXPECT_THAT(statusLine(w), ::testing::StartsWith("共 1 个证书 |"));
}

TEST_F(DashboardTest, ForceRewriteNeedsBothConfirmations) {
  addRecord("a.example");
  MainWindow w;
  select(w, 0);
  // With a warning set, the click passes two boxes: first the confirmation, then the pre-check
  // result.
  preflightWarning = "reload 命令不存在";

  answers = {false};
  click(w, "forceButton");
  EXPECT_THAT(calls, IsEmpty()) << "No at the first box never shows the pre-check";

  // Yes to the first box lets the pre-check run; No to its warning must keep the rewrite from
  // starting.
  answers = {true, false};
  click(w, "forceButton");
  EXPECT_THAT(calls, ElementsAre("preflight"));
  EXPECT_THAT(runs, IsEmpty());
  // boxes is not cleared between clicks: one from the first click and two from the second, so
  // index 2 is the pre-check box.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].caption, "Nginx reload 前置检查");
  EXPECT_EQ(boxes[2].kind, BoxKind::Warning);
  EXPECT_EQ(boxes[2].text, "reload 命令不存在\n\n仍要继续吗？（证书会写盘，但 reload 步骤可能失败）");

  answers = {true, true};
  click(w, "forceButton");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].title, "强制重写证书: a.example");
  // calls accumulates as well. The first "preflight" belongs to the refused attempt, the second to
  // the one that went through.
  EXPECT_THAT(calls, ElementsAre("preflight", "preflight", "force a.example"));
}

TEST_F(DashboardTest, UpdatesRunInTheProgressDialogAndReload) {
  addRecord("a.example");
  MainWindow w;
  select(w, 0);
  click(w, "updateButton");  // no warning: no box
  EXPECT_THAT(boxes, IsEmpty());
  // A record added meanwhile shows once the progress dialog has closed.
  addRecord("b.example");
  // The first update has already reloaded the table, so the record added since can only appear
  // through the reload after this run.
  click(w, "updateAllButton");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].title, "更新证书: a.example");
  EXPECT_EQ(runs[1].title, "更新所有证书");
  // The run reports a failure, yet the row count below must be 2.
  EXPECT_FALSE(runs[1].result);
  EXPECT_THAT(calls, ElementsAre("preflight", "update true a.example", "preflight", "all"));
  EXPECT_EQ(w.model()->rowCount(), 2);

  // A warning answered No stops the update, so the number of runs stays at 2.
  preflightWarning = "warn";
  answers = {false};
  click(w, "updateAllButton");
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DashboardTest, EditChangesOnlyThePaths) {
  auto a = addRecord("a.example");
  MainWindow w;
  // Taken from the model, so the dialog starts from the same record the window would hand it.
  auto stored = w.model()->rows()[0];
  CertEditDialog d(&w, stored);
  // Read-only, and drawn so: not on the editable fields' background.
  auto* domain = child<QLineEdit>(&d, "domainEdit");
  EXPECT_TRUE(domain->isReadOnly());
  EXPECT_NE(domain->palette().color(QPalette::Base),
            child<QLineEdit>(&d, "certPathEdit")->palette().color(QPalette::Base));
  EXPECT_EQ(domain->palette().color(QPalette::Base), domain->palette().color(QPalette::Window));
  child<QLineEdit>(&d, "certPathEdit")->setText(" /new/a.crt");
  child<QLineEdit>(&d, "keyPathEdit")->setText("/new/a.key ");
  child<QPushButton>(&d, "saveButton")->click();
  EXPECT_TRUE(d.saved());
  auto after = db::GetAllCertificatesWrapper();
  ASSERT_EQ(after->size(), 1u);
  // Starts from the stored record and changes just the two paths, then compares whole records, so
  // an edit that touched another compared field would show.
  db::Certificate expected = stored;
  // The blanks around the paths are saved exactly as typed; nothing trims them.
  expected.CertPath = " /new/a.crt";
  expected.KeyPath = "/new/a.key ";
  EXPECT_EQ((*after)[0], expected);
}

TEST_F(DashboardTest, ActivatingARowOpensTheEditorAndReloadsWhenSaved) {
  addRecord("a.example");
  MainWindow w;
  std::vector<std::string> opened;
  // Stands in for the form: notes which record it was opened with, adds one to the store and
  // reports it as saved, which obliges the window to reload.
  auto form = dialogs().showCertFormFunc.override([&](QWidget*, const std::optional<db::Certificate>& r) {
    opened.push_back(r ? r->Domain : "<add>");
    addRecord("b.example");
    return true;
  });
  select(w, 0);
  // Activated in column 1, yet the form must receive the record of the whole row.
  emit w.table()->activated(w.model()->index(0, 1));
  click(w, "addButton");
  EXPECT_THAT(opened, ElementsAre("a.example", "<add>"));
  // One record at the start plus one from each of the two openings.
  EXPECT_EQ(w.model()->rowCount(), 3);
}

// "立即更新全部" as the window runs it: a run with a failed record ends
// with the failure mark and the count, not with the success mark.
TEST_F(GuiTest, UpdateAllWithFailedRecordsEndsWithTheFailureMarkAndCount) {
  // A server nobody answers at: every fetch fails at once.
  ASSERT_TRUE(config::SetConfig("third.mirvo", "api_url", "http://127.0.0.1:9"));
  ASSERT_TRUE(config::SetConfig("third.mirvo", "key_id", "kid"));
  ASSERT_TRUE(config::SetConfig("third.mirvo", "key_secret", "secret"));
  addRecord("a.example");
  addRecord("b.example");
  // Puts the real operations in place for this test, so the failure count comes from the code that
  // does the updating and not from an override.
  platform::ScopedInstall installed(certlist::installCertListOperations);
  ProgressDialog d(nullptr, QStringLiteral("更新所有证书"));
  d.start([] { return agent::certListOps().updateAllCertificatesFunc(); });
  ASSERT_TRUE(settleUntil([&] { return d.finished(); }));
  std::string status = child<QLabel>(&d, "progressStatus")->text().toStdString();
  // The time taken differs from run to run, so only the text before and after it is compared.
  EXPECT_THAT(status, ::testing::StartsWith("✗ 失败 (耗时 "));
  EXPECT_THAT(status, ::testing::EndsWith("): 2 个域名更新失败 (共 2 个)"));
}

// Expiry times are in milliseconds, and 0 stands for none, which leaves just the domains. The
// expected dates go through localDate because they depend on the time zone of the machine.
TEST(CertSummary, Table) {
  int64_t past = 946684800000;     // 2000-01-01
  int64_t future = 4102444800000;  // 2100-01-01
  EXPECT_EQ(formatCertSummary(1, "a.example b.example", 0), "a.example b.example");
  // The extra 999 ms stay within second 946684800, so the expected date is that of past itself.
  EXPECT_EQ(formatCertSummary(1, "a.example", past + 999),
            "a.example  (已过期 " + localDate(platform::TimePoint(std::chrono::seconds(past / 1000))) + ")");
  EXPECT_EQ(formatCertSummary(1, "a.example", future),
            "a.example  (到期: " + localDate(platform::TimePoint(std::chrono::seconds(future / 1000))) + ")");
}

// The text is cut at the first tab or double space. A single space does not cut, so " a.example b
// " keeps its leading blank and both words.
TEST(DomainPart, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a.example  (到期: 2030-01-01)", "a.example"},
               {"a.example\tb", "a.example"},
               {"a.example", "a.example"},
               {" a.example b  ", " a.example b"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(domainPart(c.in), c.out) << c.in;
}

class AddDialogTest : public GuiTest {
 protected:
  // Read when the dialog's loader calls the hook, so a test must set it before it builds the
  // dialog.
  Result<std::vector<agent::CertSummary>> list = std::vector<agent::CertSummary>{};
  std::vector<std::string> added;
  // Success unless a test sets a failure.
  Status addResult;
  platform::Hook<Result<std::vector<agent::CertSummary>>()>::Override list_ =
      agent::certListOps().listMirvoCertificatesFunc.override([this] { return list; });
  platform::Hook<Status(const std::string&, const std::string&, const std::string&)>::Override add_ =
      agent::certListOps().addCertificateFunc.override(
          [this](const std::string& d, const std::string& c, const std::string& k) -> Status {
            // Joined with bars so that blanks at the edges of an argument stay visible in the
            // comparison.
            added.push_back(d + "|" + c + "|" + k);
            return addResult;
          });

  std::string hint(QWidget& d) { return child<QLabel>(&d, "hintLabel")->text().toStdString(); }
};

TEST_F(AddDialogTest, LoaderOutcomes) {
  struct Case {
    Result<std::vector<agent::CertSummary>> list;
    std::string hint;
  } cases[] = {
      {fail("connection refused"), "加载失败: connection refused（可手动输入域名）"},
      {std::vector<agent::CertSummary>{},
       "服务端无可选证书 — 请先在 web UI 创建并执行证书申请流水线（也可手动输入域名）"},
      {std::vector<agent::CertSummary>{{1, "a.example", 0}, {2, "b.example c.example", 0}},
       "已加载 2 个证书。选择后会自动取域名部分；也可手动输入。"},
  };
  for (const auto& c : cases) {
    list = c.list;
    CertAddDialog d(nullptr);
    // Even a list that is ready at once leaves this text in place until events are processed, so
    // it can be checked right after construction.
    EXPECT_EQ(hint(d), "正在加载服务端的证书列表...");
    ASSERT_TRUE(settleUntil([&] { return hint(d) != "正在加载服务端的证书列表..."; }));
    EXPECT_EQ(hint(d), c.hint);
  }
}

TEST_F(AddDialogTest, PickingALineKeepsTheDomainPart) {
  list = std::vector<agent::CertSummary>{{1, "a.example", 0}, {2, "b.example c.example", 0}};
  CertAddDialog d(nullptr);
  auto* combo = child<QComboBox>(&d, "domainCombo");
  ASSERT_TRUE(settleUntil([&] { return combo->count() == 2; }));
  // A combo box normally makes its first item current when filled; here the field must stay empty
  // so that no domain is chosen unasked.
  EXPECT_EQ(combo->currentText().toStdString(), "");
  // The line names two domains, and only the first is left in the field.
  combo->setCurrentIndex(1);
  EXPECT_EQ(combo->currentText().toStdString(), "b.example");
  combo->setCurrentIndex(0);
  EXPECT_EQ(combo->currentText().toStdString(), "a.example");
}

TEST_F(AddDialogTest, SaveErrorsKeepTheDialogOpen) {
  CertAddDialog d(nullptr);
  // The loader's answer first, so no thread outlives the test.
  ASSERT_TRUE(settleUntil([&] { return hint(d) != "正在加载服务端的证书列表..."; }));
  // Shown so that the later visibility checks can tell an open dialog from one that has closed.
  d.show();
  auto* combo = child<QComboBox>(&d, "domainCombo");
  auto* error = child<QLabel>(&d, "errorLabel");
  auto* save = child<QPushButton>(&d, "saveButton");
  // Blanks alone count as no domain, and the check comes before the operation is called.
  combo->setEditText("  ");
  save->click();
  EXPECT_EQ(error->text().toStdString(), "请输入或选择域名");
  EXPECT_THAT(added, IsEmpty());

  addResult = fail("域名 x.example 的证书不存在");
  // The domain is cut at the blank to "x.example", whereas the path below keeps its leading space.
  combo->setEditText("x.example y");
  child<QLineEdit>(&d, "certPathEdit")->setText(" /c.pem");
  child<QLineEdit>(&d, "keyPathEdit")->setText("/k.key");
  save->click();
  // Save stays disabled while the attempt runs, which prevents a second one; its return to enabled
  // marks the end of a failed attempt.
  EXPECT_FALSE(save->isEnabled());
  ASSERT_TRUE(settleUntil([&] { return save->isEnabled(); }));
  EXPECT_EQ(error->text().toStdString(), "域名 x.example 的证书不存在");
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.saved());

  // Changed only after the first attempt has ended, so that attempt cannot pick up the new result.
  addResult = {};
  save->click();
  ASSERT_TRUE(settleUntil([&] { return d.saved(); }));
  EXPECT_FALSE(d.isVisible());
  // The failed try and the retry pass the same values, so the fields kept their content; the blank
  // domain left no entry.
  EXPECT_THAT(added, ElementsAre("x.example| /c.pem|/k.key", "x.example| /c.pem|/k.key"));
  auto diag = diagLines();
  std::string joined;
  // Joined into one text so each message is looked for anywhere in the log, whatever precedes it
  // on its line.
  for (const auto& l : diag) joined += l + "\n";
  EXPECT_THAT(joined, HasSubstr("[W3.save] raw domain text=\"x.example y\""));
  EXPECT_THAT(joined, HasSubstr("[W3.save] cleaned domain=\"x.example\" certPath=\" /c.pem\" keyPath=\"/k.key\""));
  EXPECT_THAT(joined, HasSubstr("[W3.save] AddCertificateForGui returned err=<nil>"));
  EXPECT_THAT(joined, HasSubstr("[W3.save] success — closing dialog"));
}

}  // namespace
}  // namespace korvane::gui
