// The menu through its replaceable operations: each entry's questions, the
// operation it reaches with what the operator chose, and its texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/certlist.h"
#include "cli/menu/steps.h"
#include "cli/menu_fixture.h"
#include "support/schtasks/fake_schtasks.h"

namespace korvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::MenuTest;

db::Certificate record(int64_t id, const std::string& domain) {
  db::Certificate r;
  r.ID = id;
  r.Domain = domain;
  r.CertPath = "/etc/ssl/" + domain + ".crt";
  r.KeyPath = "/etc/ssl/" + domain + ".key";
  return r;
}

// The fixture replaces the query for local certificates with records_, so IDs 3 and 7 are the ones
// a test can choose. A test overrides the further operations it cares about and passes runMenu the
// answers in the order the questions come. An empty string is a bare Enter, mostly the one that
// returns from an entry to the main menu, and "0" at the main prompt leaves. One answer too many
// or too few shifts all the later ones to the wrong question.
class MenuEntriesTest : public MenuTest {
 protected:
  std::vector<db::Certificate> records_ = {record(3, "a.example"), record(7, "b.example")};
  // The decltype operand is not evaluated and only names the type of the handle. The lambda reads
  // records_ through this at each call, so a test may change the records before running the menu.
  // Declared after records_, the handle is destroyed before the vector it refers to.
  decltype(agent::certListOps().getAllCertificatesFunc.override({})) all_ =
      agent::certListOps().getAllCertificatesFunc.override(
          [this]() -> Result<std::vector<db::Certificate>> { return records_; });
};

TEST_F(MenuEntriesTest, ZeroAndEndOfInputLeaveWithSuccess) {
  auto zero = runMenu({"0"});
  ASSERT_TRUE(zero.status);
  // Typed answers are not echoed into the captured output, so the farewell follows the prompt on
  // the same line.
  EXPECT_THAT(zero.out, EndsWith("请输入 [0-11]: 再见。\n"));
  auto end = runMenu({});
  ASSERT_TRUE(end.status);
  // At end of input no Enter has moved the cursor on, so the menu prints the line break itself
  // before the farewell.
  EXPECT_THAT(end.out, EndsWith("请输入 [0-11]: \n再见。\n"));
}

TEST_F(MenuEntriesTest, BadChoicesAskAgain) {
  // -1 counts as a number out of range, like 12, while abc gets the other message, the one asking
  // for a number.
  auto r = runMenu({"12", "-1", "abc", "0"});
  EXPECT_THAT(r.out, HasSubstr("请输入 [0-11]: 范围 [0-11] 之外\n请输入 [0-11]: 范围 [0-11] 之外\n"
                               "请输入 [0-11]: 请输入数字 [0-11]\n请输入 [0-11]: 再见。\n"));
}

TEST_F(MenuEntriesTest, HeaderShowsSettingsCountAndMissingValues) {
  // Only the server address and the reload command are set. The host then shows as not configured,
  // the renewal days stay blank between their two words, and the count of 2 comes from records_.
  ASSERT_TRUE(config::SetConfig("third.mirvo", "api_url", "https://srv.example/"));
  ASSERT_TRUE(config::SetConfig("", "restart_cmd", "/usr/sbin/nginx -s reload"));
  auto r = runMenu({"0"});
  std::string rule;
  // The rule character takes several bytes in UTF-8, so the line is built by appending a string 62
  // times; the std::string fill constructor repeats a single char only.
  for (int i = 0; i < 62; ++i) rule += "═";
  EXPECT_THAT(r.out, HasSubstr("\n" + rule + "\n  Korvane 1.2.3  (Build: 2026-12-01T00:00:00Z)\n" + rule +
                               "\n\n"
                               "  服务端:    https://srv.example/\n"
                               "  主机:     (未配置)\n"
                               "  本地:     2 个\n"
                               "  重载:     /usr/sbin/nginx -s reload\n"
                               "  续期:     提前  天\n\n请选择操作:\n"));
  // Overrides the operation the fixture has already overridden, now with a failure. The header
  // must show it on its own line and the menu must still come up.
  auto broken = agent::certListOps().getAllCertificatesFunc.override(
      []() -> Result<std::vector<db::Certificate>> { return fail("disk"); });
  EXPECT_THAT(runMenu({"0"}).out, HasSubstr("  本地:     (读取失败)\n"));
}

TEST_F(MenuEntriesTest, AnEntryErrorIsPrintedAndTheMenuGoesOn) {
  auto table = agent::certListOps().printCertTableFunc.override([] { return fail("no store"); });
  // "1" opens the failing entry, the empty answer returns from it and "0" leaves. The menu's own
  // status stays a success although the entry failed.
  auto r = runMenu({"1", "", "0"});
  ASSERT_TRUE(r.status);
  EXPECT_THAT(r.out, HasSubstr("[错误] 查看证书列表: no store\n\n按回车回到主菜单 (Ctrl+D 退出)..."));
  EXPECT_THAT(r.out, EndsWith("再见。\n"));
}

TEST_F(MenuEntriesTest, AddTakesAListedOrTypedDomainAndThePaths) {
  std::vector<std::string> added;
  auto list = agent::certListOps().listMirvoCertificatesFunc.override([]() -> Result<std::vector<
                                                                               agent::CertSummary>> {
    // An expiry of 0 is listed without a date. 1780000000000 is in milliseconds and falls in late
    // May 2026; the expectation stops after the year, so the local time zone can't change the
    // result.
    return std::vector<agent::CertSummary>{{1, "x.example", 0}, {2, "y.example,*.y.example", 1780000000000}};
  });
  auto add = agent::certListOps().addCertificateFunc.override(
      [&](const std::string& d, const std::string& c, const std::string& k) -> Status {
        added.push_back(d + "|" + c + "|" + k);
        return {};
      });
  // In the first visit 9 is beyond the two listed certificates and the choice is asked again, then
  // 2 takes the second one, followed by its two paths. In the second visit a capital M leads to a
  // typed domain.
  auto r = runMenu({"2", "9", "2", "/c.pem", "/k.key", "", "2", "M", "z.example", "/c2", "/k2", "", "0"});
  // A listed certificate with several names is added under its whole comma-separated text, not
  // once for each name.
  EXPECT_THAT(added, ElementsAre("y.example,*.y.example|/c.pem|/k.key", "z.example|/c2|/k2"));
  EXPECT_THAT(r.out, HasSubstr("服务端可选证书:\n  1) x.example\n  2) y.example,*.y.example (到期 2026-"));
  EXPECT_THAT(r.out, HasSubstr("  >   无效输入,请重新选择\n  > "));
  EXPECT_THAT(r.out, HasSubstr("  域名 (如example.com 或 *.example.com): "));
  EXPECT_THAT(r.out, HasSubstr("✓ 已添加 y.example,*.y.example\n"));
}

TEST_F(MenuEntriesTest, AddAfterAFailedListIsManualAndCanBeCancelled) {
  auto list = agent::certListOps().listMirvoCertificatesFunc.override(
      []() -> Result<std::vector<agent::CertSummary>> { return fail("offline"); });
  bool called = false;
  auto add = agent::certListOps().addCertificateFunc.override(
      [&](const std::string&, const std::string&, const std::string&) -> Status {
        called = true;
        return fail("exists");
      });
  // The first visit is cancelled with c. The second shows that typing a domain still works with no
  // list to choose from, and that an error from the add operation is reported.
  auto r = runMenu({"2", "c", "", "2", "m", "d.example", "/c", "/k", "", "0"});
  EXPECT_TRUE(called);
  EXPECT_THAT(r.out, HasSubstr("获取列表失败: offline\n手动输入域名继续 (按 c 取消):\n"
                               "服务端没有可选证书 (列表为空或拉取失败)。可手动输入域名 (autoApply 场景)。\n"));
  EXPECT_THAT(r.out, HasSubstr("  > 已取消\n"));
  EXPECT_THAT(r.out, HasSubstr("[错误] 添加证书失败: exists\n"));
}

TEST_F(MenuEntriesTest, DeleteAsksForAListedIdAndConfirmation) {
  std::vector<int64_t> deleted;
  auto del = agent::certListOps().deleteCertificateFunc.override([&](int64_t id) -> Status {
    deleted.push_back(id);
    return {};
  });
  // Five visits: a blank answer cancels, abc is no number, 99 is not in the list, 7 with a bare
  // Enter at the confirmation is a no, and 7 with y deletes. Each visit ends with the empty answer
  // that returns to the main menu.
  auto r = runMenu({"3", " ", "", "3", "abc", "", "3", "99", "", "3", "7", "", "", "3", "7", "y", "", "0"});
  EXPECT_THAT(deleted, ElementsAre(7));
  EXPECT_THAT(r.out, HasSubstr("当前证书:\n  3) a.example   /etc/ssl/a.example.crt\n  7) b.example   "
                               "/etc/ssl/b.example.crt\n\n输入要删除的 ID (或回车取消): "));
  EXPECT_THAT(r.out, HasSubstr("[错误] 无效的 ID: abc\n"));
  EXPECT_THAT(r.out, HasSubstr("[错误] ID 99 不存在\n"));
  EXPECT_THAT(r.out, HasSubstr("即将从本地数据库删除 b.example (ID=7)。\n磁盘上的证书文件 /etc/ssl/b.example.crt "
                               "和私钥 /etc/ssl/b.example.key 不会被删除"));
  EXPECT_THAT(r.out, HasSubstr("确定删除吗? [y/N]: 已取消\n"));
  EXPECT_THAT(r.out, HasSubstr("✓ 已删除 b.example\n"));
}

TEST_F(MenuEntriesTest, DeleteWithNoRecordsSaysSo) {
  // Takes effect because the fixture's override reads records_ when called. With nothing to delete
  // no ID is asked for, so the single empty answer below already returns to the menu.
  records_.clear();
  EXPECT_THAT(runMenu({"3", "", "0"}).out, HasSubstr("(本地没有证书)\n"));
}

TEST_F(MenuEntriesTest, RenewalsReachTheirOperationAfterTheChecks) {
  std::vector<std::string> calls;
  std::string warning;
  // Captured by reference, so setting warning later changes what the next run sees. An empty text
  // means the check found nothing and no question is asked.
  auto pre = agent::certListOps().reloadPreflightFunc.override([&] { return warning; });
  auto one = agent::certListOps().updateOneCertificateFunc.override(
      [&](bool force, const db::Certificate& r) -> Status {
        calls.push_back(fmt::format("one {} {}", force, r.Domain));
        return fail("source down");
      });
  auto rewrite =
      agent::certListOps().forceRewriteCertificateFunc.override([&](const db::Certificate& r) -> Status {
        calls.push_back("rewrite " + r.Domain);
        return {};
      });
  auto all = agent::certListOps().updateAllCertificatesFunc.override([&]() -> Status {
    calls.push_back("all");
    return {};
  });
  // Entry 4 updates ID 3 without a confirmation, entry 5 asks first and is declined once and
  // accepted once, and entry 6 runs straight away because warning is still empty.
  auto r = runMenu({"4", "3", "", "5", "7", "n", "", "5", "7", "y", "", "6", "", "0"});
  // The first call fails with "source down", yet the later entries still run. "true" is the force
  // flag: a single update chosen by hand is forced.
  EXPECT_THAT(calls, ElementsAre("one true a.example", "rewrite b.example", "all"));
  EXPECT_THAT(r.out, HasSubstr("当前证书:\n  3) a.example\n  7) b.example\n选择要更新的证书 ID: "));
  EXPECT_THAT(r.out, HasSubstr("[错误] 更新失败: source down\n"));
  EXPECT_THAT(r.out, HasSubstr("将从服务端重新拉取 b.example 的证书并写盘 + 跑 reload 命令,\n"
                               "即使本地内容已经一致也照样写。\n继续? [y/N]: 已取消\n"));

  calls.clear();
  warning = "nginx -s reload depends on PATH";
  // With a warning set, entry 6 asks first: a bare Enter declines and y goes on, hence one "all"
  // for two visits. In entry 4 the x is read as the ID, so no warning question comes before it.
  r = runMenu({"6", "", "", "6", "y", "", "4", "x", "", "0"});
  EXPECT_THAT(calls, ElementsAre("all"));
  EXPECT_THAT(r.out, HasSubstr("[Nginx reload 前置检查] nginx -s reload depends on PATH\n"
                               "仍要继续? (证书会写盘但 reload 步骤可能失败) [y/N]: 已取消\n"));
  EXPECT_THAT(r.out, HasSubstr("[错误] 无效的 ID: x\n"));
}

TEST_F(MenuEntriesTest, NginxDiscoveryRunsTheChosenScan) {
  std::vector<std::string> seen;
  auto def = agent::certListOps().scanDefaultNginxPathsFunc.override([&]() -> Status {
    seen.push_back("default");
    return {};
  });
  auto custom = agent::certListOps().scanCustomNginxPathsFunc.override(
      [&](const std::vector<std::string>& p) -> Status {
        seen.push_back(fmt::format("{}", fmt::join(p, "|")));
        return fail("no such file");
      });
  // The typed line is split at spaces and tabs, with those at the ends dropped, which gives two
  // paths. The wildcard reaches the scan operation unexpanded. The last visit cancels with 0 and
  // adds nothing to seen.
  auto r = runMenu({"7", "1", "", "7", "2", " /etc/nginx/a.conf \t /srv/*.conf ", "", "7", "0", "", "0"});
  EXPECT_THAT(seen, ElementsAre("default", "/etc/nginx/a.conf|/srv/*.conf"));
  EXPECT_THAT(r.out, HasSubstr("\n  Nginx 自动发现:\n    1) 扫描默认路径 (推荐)\n    2) 自定义路径\n    0) 取消\n"
                               "  请选择 [0-2]: "));
  EXPECT_THAT(r.out, HasSubstr("[错误] no such file\n"));
}

TEST_F(MenuEntriesTest, SettingsStoreChangedValuesOnly) {
  ASSERT_TRUE(config::SetConfig("", "restart_cmd", "old"));
  ASSERT_TRUE(config::SetConfig("third.mirvo", "api_url", "https://a.example/"));
  // Within one visit to the settings, entry 1 gets the value it already has, then only blanks,
  // then a new command; entry 2 gets 5. Entry 3 asks for a confirmation before the address: Enter
  // declines, y goes on to the new value. "0" closes the settings, the empty answer returns to the
  // main menu and the last "0" leaves.
  auto r = runMenu({"8", "1", "old", "1", "  ", "1", "/usr/sbin/nginx -s reload", "2", "5", "3", "", "3", "y",
                    "https://b.example/", "0", "", "0"});
  EXPECT_EQ(menuSetting("", "restart_cmd"), "/usr/sbin/nginx -s reload");
  EXPECT_EQ(menuSetting("", "before_expiration_day"), "5");
  EXPECT_EQ(menuSetting("third.mirvo", "api_url"), "https://b.example/");
  EXPECT_THAT(r.out, HasSubstr("    当前值: old\n    新的 重载命令 (回车保持不变): "
                               "    未变更\n"));
  EXPECT_THAT(r.out, HasSubstr("    ✓ 重载命令 已更新\n"));
  EXPECT_THAT(r.out, HasSubstr("确定继续? [y/N]: \n  设置:\n"));
  EXPECT_THAT(r.out, HasSubstr("    ✓ API URL 已更新\n"));
}

TEST_F(MenuEntriesTest, ConfigurationHidesTheSecretAndMasksLongKeyIds) {
  // Eight characters are shown in full; of twelve, the first and last four stay and the middle is
  // replaced. An empty ID reads as not configured.
  for (auto [id, shown] : std::vector<std::pair<std::string, std::string>>{
           {"abcdefgh", "abcdefgh"}, {"abcdefghijkl", "abcd****ijkl"}, {"", "(未配置)"}}) {
    ASSERT_TRUE(config::SetConfig("third.mirvo", "key_id", id));
    // Stored in each round, so the check that it is absent from the output is made while there is
    // a secret to show.
    ASSERT_TRUE(config::SetConfig("third.mirvo", "key_secret", "TOPSECRET"));
    auto r = runMenu({"9", "", "0"});
    EXPECT_THAT(r.out, HasSubstr("  当前配置:\n    API URL:       (未配置)\n    Key ID:        " + shown +
                                 "\n    Hostname:      (未配置)\n    Host ID:       (未配置)\n"
                                 "    Is Init:       1\n"));
    EXPECT_THAT(r.out, HasSubstr("  注意: KeySecret 不会显示 (即使脱敏)。\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("TOPSECRET")));
  }
}

TEST_F(MenuEntriesTest, ScheduledTaskLineQuotesPathsWithBlanks) {
  // The whole /tr value stands in quotes, so the quotes around the two paths inside it are escaped
  // with backslashes. cd /d changes the drive as well as the directory, and /f replaces a task of
  // the same name without asking.
  EXPECT_EQ(dailyTaskCommand("/opt/My Apps/korvane", "/opt/My Apps"),
            "schtasks /create /tn \"Korvane Update\" "
            "/tr \"cmd /c cd /d \\\"/opt/My Apps\\\" && \\\"/opt/My Apps/korvane\\\" update\" "
            "/sc DAILY /st 04:00 /rl HIGHEST /f");
}

TEST_F(MenuEntriesTest, ScheduledTaskIsOnlyPrintedNeverAskedForOrMade) {
  // Created before the menu runs so that a call to schtasks would be recorded; the empty list at
  // the end shows that the entry prints the command without running it.
  korvane::testing::FakeSchtasks schtasks;
  auto r = runMenu({"10", "", "0"});
  // The paths in the printed command depend on where the test program lies, so this expectation
  // stops after "cd /d " and the next one resumes at " update".
  EXPECT_THAT(r.out, HasSubstr("请输入 [0-11]: \nWindows 上请通过 GUI 的「设置 → 启用计划任务」配置,\n"
                               "或手动运行:\n  schtasks /create /tn \"Korvane Update\" /tr \"cmd /c cd /d "));
  EXPECT_THAT(r.out, HasSubstr(" update\" /sc DAILY /st 04:00 /rl HIGHEST /f\n\n按回车回到主菜单 (Ctrl+D 退出)..."));
  EXPECT_THAT(r.out, Not(HasSubstr("[y/N]")));
  EXPECT_TRUE(schtasks.calls().empty());
}

TEST_F(MenuEntriesTest, DaemonEntryOnlyExplains) {
  EXPECT_THAT(runMenu({"11", "", "0"}).out, HasSubstr("此选项只对 Linux/macOS CLI 有意义。\n"));
}

}  // namespace
}  // namespace korvane::cli
