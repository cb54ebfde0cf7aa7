// The real program's menu with piped answers, against the server double, the
// local store it keeps under HOME and the stand-in schtasks.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_fixture.h"
#include "config/ini.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/mirvo/mirvo_double.h"
#include "support/schtasks/fake_schtasks.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using korvane::testing::MirvoDouble;
using korvane::testing::readAll;

class MenuBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home/.korvane", "tmp", "work/config", "files"}) fs::create_directories(path(d));
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }
  void TearDown() override { db::ResetStoreForTesting(); }

  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  // The reload command touches "reloaded" unless another is given.
  void writePairedConfig(std::optional<std::string> reload = std::nullopt) {
    server_->addKey("kid-m", "secret-m");
    std::ofstream(path("work/config/conf.ini"))
        << "is_init = 1\nrestart_cmd = " << reload.value_or("/usr/bin/touch " + path("reloaded"))
        << "\n\n[third.mirvo]\napi_url = "
        << server_->url() << "\nkey_id = kid-m\nkey_secret = secret-m\n";
  }

  std::string setting(const std::string& section, const std::string& key) {
    auto doc = config::IniDocument::parse(readAll(path("work/config/conf.ini")));
    if (!doc) return "?";
    return doc->get(section, key).value_or("");
  }

  // The program's own store, read and seeded in this process between runs.
  template <class F>
  auto withStore(F f) {
    auto dir = db::dataDirectory.override([this]() -> Result<std::string> { return path("home/.korvane"); });
    auto r = f();
    db::ResetStoreForTesting();
    return r;
  }

  db::Certificate seed(const std::string& domain) {
    db::Certificate r;
    r.Domain = domain;
    r.Status = "有效";
    r.ExpireTime = platform::unixNow() + 90 * 86400;
    r.PublicKey = "OLD";
    r.PrivateKey = "OLD";
    r.CertPath = path("files/" + domain + ".crt");
    r.KeyPath = path("files/" + domain + ".key");
    r.CertSource = "mirvo";
    EXPECT_TRUE(withStore([&] { return db::AddCertificateToDBWrapper(r); }));
    for (const auto& stored : records())
      if (stored.Domain == domain) return stored;
    return r;
  }
  std::vector<db::Certificate> records() {
    return withStore([] { return db::GetAllCertificatesWrapper(); }).value_or(std::vector<db::Certificate>{});
  }

  platform::RunResult run(std::vector<std::string> args, std::string input,
                          std::vector<std::string> extraEnv = {}) {
    platform::RunOptions o;
    o.argv = {KORVANE_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = path("work");
    o.mergeStderr = false;
    o.timeout = 60s;
    o.input = std::move(input);
    std::vector<std::string> env = {"HOME=" + path("home"), "TMPDIR=" + path("tmp"), "NO_COLOR=1",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.environment = std::move(env);
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  korvane::testing::TempDir dir_;
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(MenuBinaryTest, PairsFirstThenShowsTheConfigurationAndEndsAtEndOfInput) {
  server_->acceptCode("AB12", {"kid-1", "secret-1", 5});
  auto r = run({"show", "-i"}, server_->url() + "\nweb-1\nAB12\n\n9\n\n");
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("检测到尚未激活,请先完成激活流程。\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ 激活成功 (host_id=5)\n"));
  EXPECT_THAT(r.output, HasSubstr("    Key ID:        kid-1\n    Hostname:      web-1\n"));
  EXPECT_THAT(r.output, EndsWith("请输入 [0-11]: \n再见。\n"));
  EXPECT_EQ(setting("", "is_init"), "1");
  EXPECT_EQ(setting("third.mirvo", "key_secret"), "secret-1");
}

TEST_F(MenuBinaryTest, GivingUpPairingEndsWithStatusOne) {
  auto r = run({"--interactive"}, server_->url() + "\n\nWRONG\nn\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("激活失败: "));
  EXPECT_THAT(r.errorOutput, HasSubstr("interactive menu error: 用户放弃激活\n"));
}

TEST_F(MenuBinaryTest, DeletesTheChosenRecordFromTheStore) {
  writePairedConfig();
  auto keep = seed("keep.example");
  auto gone = seed("gone.example");
  auto r = run({"x", "-i", "y"}, "3\n" + std::to_string(gone.ID) + "\ny\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("  本地:     2 个\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ 已删除 gone.example\n"));
  auto left = records();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Domain, "keep.example");
}

TEST_F(MenuBinaryTest, RenewalsFetchWriteAndReload) {
  writePairedConfig();
  auto one = seed("one.example");
  auto two = seed("two.example");
  auto leafOne = korvane::testing::makeLeaf({"one.example"});
  auto leafTwo = korvane::testing::makeLeaf({"two.example"});
  server_->addCertificate("one.example", {leafOne.certPem, "", leafOne.keyPem, 0});
  server_->addCertificate("two.example", {leafTwo.certPem, "", leafTwo.keyPem, 0});

  auto r = run({"-i"}, "4\n" + std::to_string(one.ID) + "\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("选择要更新的证书 ID: "));
  EXPECT_EQ(readAll(one.CertPath), leafOne.certPem);
  EXPECT_EQ(readAll(one.KeyPath), leafOne.keyPem);
  EXPECT_FALSE(fs::exists(two.CertPath));
  EXPECT_TRUE(fs::exists(path("reloaded")));

  fs::remove(path("reloaded"));
  r = run({"-i"}, "6\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(readAll(two.CertPath), leafTwo.certPem);
  EXPECT_TRUE(fs::exists(path("reloaded")));
}

TEST_F(MenuBinaryTest, SettingsAreStoredInTheConfiguration) {
  writePairedConfig();
  auto r = run({"-i"}, "8\n2\n21\n1\n\n0\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(setting("", "before_expiration_day"), "21");
  EXPECT_THAT(r.output, HasSubstr("    未变更\n"));
  EXPECT_THAT(r.output, HasSubstr("  续期:     提前 21 天\n"));
}

TEST_F(MenuBinaryTest, TheScheduledTaskRunsThisProgramInItsDirectory) {
  writePairedConfig();
  korvane::testing::FakeSchtasks schtasks;
  auto r = run({"-i"}, "10\ny\n\n0\n", {"SystemRoot=" + std::string(std::getenv("SystemRoot"))});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  std::string exe = fs::canonical(KORVANE_BIN).string();
  EXPECT_THAT(r.output, HasSubstr("  schtasks /create /tn \"Korvane Update\" /tr \"\\\"" + exe +
                                  "\\\" update\" /sc DAILY /st 04:00 /rl HIGHEST /f\n"));
  auto xml = schtasks.taskXml("Korvane Update");
  ASSERT_TRUE(xml) << r.output;
  EXPECT_EQ(korvane::testing::xmlElement(*xml, "Command"), exe);
  EXPECT_EQ(korvane::testing::xmlElement(*xml, "WorkingDirectory"), path("work"));
}

TEST_F(MenuBinaryTest, AnEmptyReloadCommandIsWarnedOfBeforeRenewing) {
  writePairedConfig("");
  auto rec = seed("one.example");
  auto r = run({"-i"}, "4\n" + std::to_string(rec.ID) + "\nn\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("[Nginx reload 前置检查] 当前未配置「默认重载命令」。"));
  EXPECT_THAT(r.output, HasSubstr("仍要继续? (证书会写盘但 reload 步骤可能失败) [y/N]: 已取消\n"));
  EXPECT_TRUE(server_->requests(korvane::testing::kCertGetPath).empty());
}

TEST_F(MenuBinaryTest, TheNginxScanOfTypedPathsImportsTheirSites) {
  // Only a configuration nobody but root can change is imported.
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  writePairedConfig();
  std::ofstream(trusted.path() + "/site.conf")
      << "server {\n  server_name scan.example;\n  ssl_certificate /srv/scan.pem;\n"
         "  ssl_certificate_key /srv/scan.key;\n}\n";
  auto r = run({"-i"}, "7\n2\n" + trusted.path() + "/*.conf\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("找到域名: scan.example, 证书: /srv/scan.pem, 私钥: /srv/scan.key\n"));
  EXPECT_THAT(r.output, HasSubstr("=== 扫描完成 ===\n"));
  auto records = withStore([] { return db::GetAllCertificatesWrapper(); });
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().Domain, "scan.example");
  EXPECT_EQ(records->front().CertSource, "placeholder");
}

TEST_F(MenuBinaryTest, AddsAServerCertificateAndListsIt) {
  writePairedConfig();
  auto leaf = korvane::testing::makeLeaf({"add.example"});
  server_->addCertificate("add.example", {leaf.certPem, "", leaf.keyPem, 1780000000000});
  const std::string crt = path("files/add.crt"), key = path("files/add.key");
  auto r = run({"-i"}, "2\n1\n" + crt + "\n" + key + "\n\n1\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_THAT(r.output, HasSubstr("服务端可选证书:\n  1) add.example (到期 2026-"));
  EXPECT_THAT(r.output, HasSubstr("✓ 已添加 add.example\n"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Domain, "add.example");
  EXPECT_EQ(stored[0].CertPath, crt);
  EXPECT_EQ(stored[0].KeyPath, key);
  // Entry 1's table shows the record.
  EXPECT_THAT(r.output, HasSubstr("| 私钥路径"));
  EXPECT_THAT(r.output, HasSubstr("add.example"));
  EXPECT_THAT(r.output, HasSubstr("  本地:     1 个\n"));
}

}  // namespace
}  // namespace korvane::cli
