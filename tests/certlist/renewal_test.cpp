// The renewal road in process: due records against the server double, the
// files it writes, the reload command it runs and where it stops.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/deploy_errors.h"
#include "agent/ops/nginx.h"
#include "certlist/reload_owed.h"
#include "certlist/renewal.h"
#include "certlist_fixture.h"
#include "platform/clock.h"
#include "support/fault_env.h"
#include "support/scoped_env_var.h"

namespace korvane::certlist {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::makeCert;
using korvane::testing::makeLeaf;
using korvane::testing::modeOf;
using korvane::testing::readAll;
using korvane::testing::ServedCertificate;
using korvane::testing::TestCert;

constexpr int64_t kDay = 86400;

class RenewalTest : public testing::CertListTest {
 protected:
  void SetUp() override {
    CertListTest::SetUp();
    useReload(std::string("\"") + RELOAD_RECORDER + "\" -s \"re load\"");
  }

  void useReload(const std::string& cmd) {
    ASSERT_TRUE(config::SetConfig("", "restart_cmd", cmd));
  }

  // A record that expires in `days` days, with the given files.
  db::Certificate seed(const std::string& domain, int64_t days, const std::string& source = "mirvo") {
    db::Certificate r;
    r.Domain = domain;
    r.Status = "有效";
    // A minute short of whole days, so the days left read one less.
    r.ExpireTime = days == 0 ? 0 : platform::unixNow() + days * kDay - 60;
    r.PublicKey = "OLD CERT " + domain;
    r.PrivateKey = "OLD KEY " + domain;
    r.CertPath = path("certs/" + domain + ".pem");
    r.KeyPath = path("keys/" + domain + "/" + domain + ".key");
    r.CertSource = source;
    EXPECT_TRUE(db::AddCertificateToDBWrapper(r));
    return *db::GetCertificateWrapper(domain);
  }

  // A record holding the leaf's pair, as an add stores it; no files yet.
  // With oneFile its key path is its certificate path.
  db::Certificate seedPair(const std::string& domain, int64_t days, const TestCert& leaf,
                           bool oneFile = false) {
    db::Certificate r = seed(domain, days);
    r.PublicKey = leaf.certPem;
    r.PrivateKey = leaf.keyPem;
    if (oneFile) r.KeyPath = r.CertPath;
    EXPECT_TRUE(db::UpdateCertificateInDBWrapper(r));
    return r;
  }

  void writeFiles(const db::Certificate& r, const TestCert& pair) {
    std::filesystem::create_directories(std::filesystem::path(r.CertPath).parent_path());
    std::filesystem::create_directories(std::filesystem::path(r.KeyPath).parent_path());
    korvane::testing::writeAll(r.CertPath, pair.certPem);
    korvane::testing::writeAll(r.KeyPath, pair.keyPem);
  }

  // A file written again is a new file: the writer replaces, never edits.
  static std::pair<ino_t, ino_t> inodes(const db::Certificate& r) {
    struct stat cert {}, key {};
    ::stat(r.CertPath.c_str(), &cert);
    ::stat(r.KeyPath.c_str(), &key);
    return {cert.st_ino, key.st_ino};
  }

  TestCert serve(const std::string& domain) {
    TestCert leaf = makeLeaf({domain});
    mirvo_->addCertificate(domain, ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});
    return leaf;
  }

  std::vector<std::string> reloads() const {
    std::vector<std::string> lines;
    std::istringstream in(readAll(record_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string record_ = path("reloads.txt");
  korvane::testing::ScopedEnvVar recordVar_{"RELOAD_RECORD", record_};
};

TEST_F(RenewalTest, DueRecordsAreWrittenAsPairsAndReloadedOnce) {
  auto a = seed("a.test", 3);
  auto b = seed("b.test", 5);
  seed("c.test", 60);
  std::filesystem::create_directories(path("certs"));
  korvane::testing::writeAll(a.CertPath, makeLeaf({"a.test"}).certPem);
  ::chmod(a.CertPath.c_str(), 0640);
  auto leafA = serve("a.test");
  auto leafB = serve("b.test");

  ASSERT_TRUE(UpdateCertificates()) << out_->text();

  EXPECT_EQ(readAll(a.CertPath), leafA.certPem);
  EXPECT_EQ(readAll(a.KeyPath), leafA.keyPem);
  EXPECT_EQ(modeOf(a.CertPath), 0640u);  // an existing file keeps its mode
  EXPECT_EQ(modeOf(a.KeyPath), 0600u);
  EXPECT_EQ(readAll(b.CertPath), leafB.certPem);
  EXPECT_EQ(modeOf(b.CertPath), 0644u);
  EXPECT_EQ(modeOf(b.KeyPath), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path("certs/c.test.pem")));
  EXPECT_THAT(reloads(), ::testing::ElementsAre(std::filesystem::path(RELOAD_RECORDER)
                                                    .parent_path()
                                                    .string() + "|-s|re load"));
  std::string text = out_->text();
  EXPECT_THAT(text, HasSubstr("域名 c.test 的证书未过期，跳过更新\n"));
  EXPECT_THAT(text, HasSubstr("域名 a.test 的证书文件已更新\n"));
  EXPECT_THAT(text, HasSubstr("[reload] 命令工作目录设为: "));
  EXPECT_THAT(text, HasSubstr("执行重载命令成功 (无输出)\n更新证书完成\n"));

  auto stored = db::GetCertificateWrapper("a.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, a.ID);
  EXPECT_EQ(stored->PublicKey, leafA.certPem);
  EXPECT_GT(stored->ExpireTime, platform::unixNow() + 80 * kDay);
  EXPECT_EQ(stored->CertPath, a.CertPath);

  // Nothing is due any more.
  out_ = std::make_shared<util::StringWriter>();
  util::ScopedStdout again(out_);
  ASSERT_TRUE(UpdateCertificates());
  EXPECT_THAT(out_->text(), HasSubstr("本次没有需要更新的证书\n"));
  EXPECT_EQ(reloads().size(), 1u);
}

TEST_F(RenewalTest, UnchangedTextsInPlaceAreNotWrittenButAForcedRewriteIs) {
  auto leaf = serve("a.test");
  auto r = seedPair("a.test", 2, leaf);
  writeFiles(r, leaf);
  const auto before = inodes(r);

  ASSERT_TRUE(UpdateCertificates());
  EXPECT_THAT(out_->text(), HasSubstr("域名 a.test 的证书信息未更新，无需重新下载\n"));
  EXPECT_THAT(out_->text(), HasSubstr("本次没有需要更新的证书\n"));
  EXPECT_EQ(inodes(r), before);
  EXPECT_TRUE(reloads().empty());

  ASSERT_TRUE(ForceRewriteCertificate(*db::GetCertificateWrapper("a.test")));
  EXPECT_NE(inodes(r), before);
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_THAT(out_->text(), HasSubstr("强制重写完成\n"));
}

// Every ordinary renewal writes a record's stored pair when its files do not
// hold it (never written, or older), due or not, new certificate or not, and
// reloads; files that hold it are left alone. Two paths that name one file
// get the certificate followed by the key there, where an earlier writer
// may have left the key alone.
TEST_F(RenewalTest, FilesThatDoNotHoldTheirRecordAreWrittenByEveryOrdinaryRenewal) {
  struct Case {
    const char* name;
    int64_t days;  // until the record expires
    std::function<Status(const db::Certificate&)> renew;
  };
  const std::vector<Case> cases = {
      {"run, not due", 60, [](const db::Certificate&) { return UpdateCertificates(); }},
      {"run, due and unchanged", 2, [](const db::Certificate&) { return UpdateCertificates(); }},
      {"one, not due", 60, [](const db::Certificate& r) { return UpdateOneCertificate(false, r); }},
      {"one, due and unchanged", 2,
       [](const db::Certificate& r) { return UpdateOneCertificate(false, r); }},
      {"one, forced", 60, [](const db::Certificate& r) { return UpdateOneCertificate(true, r); }},
      {"every record", 60, [](const db::Certificate&) { return UpdateAllCertificatesNow(); }},
  };
  auto older = makeLeaf({"a.test"});
  for (bool oneFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (oneFile ? ", one file" : ""));
      auto leaf = serve("a.test");
      auto r = seedPair("a.test", c.days, leaf, oneFile);
      for (bool absent : {true, false}) {
        if (!absent) writeFiles(r, older);
        const size_t reloaded = reloads().size(), printed = out_->text().size();
        ASSERT_TRUE(c.renew(r)) << out_->text();
        if (oneFile) {
          EXPECT_EQ(readAll(r.CertPath), leaf.certPem + leaf.keyPem);
        } else {
          EXPECT_EQ(readAll(r.CertPath), leaf.certPem);
          EXPECT_EQ(readAll(r.KeyPath), leaf.keyPem);
        }
        EXPECT_EQ(modeOf(r.KeyPath), 0600u);
        EXPECT_EQ(reloads().size(), reloaded + 1);
        EXPECT_THAT(out_->text().substr(printed),
                    HasSubstr("域名 a.test 的证书文件缺失或与记录不一致，按记录重新写入\n"
                              "域名 a.test 的证书文件已更新\n"));
      }
      // Files that hold the record: nothing written, no reload.
      const auto before = inodes(r);
      const size_t reloaded = reloads().size();
      ASSERT_TRUE(c.renew(r)) << out_->text();
      EXPECT_EQ(inodes(r), before);
      EXPECT_EQ(reloads().size(), reloaded);
      ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(r.ID));
      std::filesystem::remove_all(path("certs"));
      std::filesystem::remove_all(path("keys"));
    }
  }
}

// What is put back is the record's own pair, and only where this road writes:
// not texts that are no certificate and key (a placeholder, a local record
// whose key could not be read), not files an nginx section deploys.
TEST_F(RenewalTest, OnlyAStoredPairThisRoadWritesIsPutBack) {
  auto leaf = makeLeaf({"local.test"});
  auto local = seed("local.test", 60, "local");
  local.PublicKey = leaf.certPem;
  local.PrivateKey = "";
  ASSERT_TRUE(db::UpdateCertificateInDBWrapper(local));
  seed("wait.test", 60, "placeholder");
  auto viaNginx = seedPair("nginx.test", 60, makeLeaf({"nginx.test"}));
  auto settings = agent::nginxOps().nginxSettingsFunc.override(
      [](const std::string& domain) -> Result<agent::DomainNginxSettings> {
        return agent::DomainNginxSettings{{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/", ""},
                                          domain == "nginx.test"};
      });

  ASSERT_TRUE(UpdateCertificates()) << out_->text();
  EXPECT_THAT(out_->text(), HasSubstr("本次没有需要更新的证书\n"));
  EXPECT_FALSE(std::filesystem::exists(path("certs")));
  EXPECT_FALSE(std::filesystem::exists(path("keys")));
  EXPECT_TRUE(reloads().empty());
}

TEST_F(RenewalTest, PlaceholdersWaitQuietlyAndFailedFetchesAreCounted) {
  seed("wait.test", 0, "placeholder");
  seed("gone.test", 1, "mirvo");
  auto leaf = serve("ok.test");
  auto ok = seed("ok.test", 1, "mirvo");

  // The failed fetch is counted; the waiting placeholder is not.
  auto s = UpdateCertificates();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "1 个域名更新失败 (共 3 个)");
  std::string text = out_->text();
  EXPECT_THAT(text, HasSubstr("域名 wait.test 仍在等待流水线签发证书,跳过本次更新\n"));
  EXPECT_THAT(text, HasSubstr("获取域名 gone.test 的证书信息失败: API返回错误: certificate not found"));
  EXPECT_THAT(text, Not(HasSubstr("更新证书完成")));
  EXPECT_EQ(readAll(ok.CertPath), leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);

  // Once the certificate is issued the placeholder takes it.
  auto issued = serve("wait.test");
  serve("gone.test");
  ASSERT_TRUE(UpdateCertificates()) << out_->text();
  auto stored = db::GetCertificateWrapper("wait.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CertSource, "mirvo");
  EXPECT_EQ(stored->Status, "有效");
  EXPECT_EQ(readAll(stored->CertPath), issued.certPem);
}

// A fetch that fails still leaves the record's own pair in its files; the
// renewal fails all the same.
TEST_F(RenewalTest, AFailedFetchStillPutsBackTheStoredPair) {
  struct Case {
    const char* name;
    std::function<Status(const db::Certificate&)> renew;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"run", [](const db::Certificate&) { return UpdateCertificates(); },
       "1 个域名更新失败 (共 1 个)"},
      {"one", [](const db::Certificate& r) { return UpdateOneCertificate(true, r); },
       "获取域名 gone.test 的证书信息失败: API返回错误: certificate not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = makeLeaf({"gone.test"});
    auto r = seedPair("gone.test", 1, leaf);
    const size_t reloaded = reloads().size();
    auto s = c.renew(r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(readAll(r.CertPath), leaf.certPem);
    EXPECT_EQ(readAll(r.KeyPath), leaf.keyPem);
    EXPECT_EQ(reloads().size(), reloaded + 1);
    ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(r.ID));
    std::filesystem::remove_all(path("certs"));
  }
}

TEST_F(RenewalTest, AFailedKeyWriteLeavesTheOldPair) {
  auto a = seed("a.test", 1);
  std::filesystem::create_directories(path("certs"));
  std::filesystem::create_directories(path("keys/a.test"));
  auto old = makeLeaf({"a.test"});
  korvane::testing::writeAll(a.CertPath, old.certPem);
  korvane::testing::writeAll(a.KeyPath, old.keyPem);
  serve("a.test");
  korvane::testing::FaultEnv faults;
  faults.arm(korvane::testing::FaultOp::Rename, {.error = EIO, .pathContains = "a.test.key"});
  platform::ScopedEnv scoped(faults);

  auto s = UpdateCertificates();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "1 个域名更新失败 (共 1 个)");
  EXPECT_THAT(out_->text(), HasSubstr("更新域名 a.test 的私钥文件失败: "));
  EXPECT_EQ(readAll(a.CertPath), old.certPem);
  EXPECT_EQ(readAll(a.KeyPath), old.keyPem);
  // The reload was owed before the write: the run pays it, once.
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path("store/reload-owed.json")));
  for (const auto& dir : {path("certs"), path("keys/a.test")})
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".ssl-stage-")));
}

TEST_F(RenewalTest, ReloadCommandFailures) {
  auto a = seed("a.test", 1);
  serve("a.test");
  struct Case {
    const char* name;
    std::string cmd;
    std::string error;
  };
  std::filesystem::create_directories(path("bin"));
  korvane::testing::writeAll(path("myreload"), "#!/bin/sh\ntouch ran\n");
  ::chmod(path("myreload").c_str(), 0755);
  korvane::testing::ScopedEnvVar say("RELOAD_SAY", "bad config");
  korvane::testing::ScopedEnvVar exitCode("RELOAD_EXIT", "3");
  // The working directory is on PATH as "" and "."; neither is searched.
  korvane::testing::ScopedEnvVar pathVar("PATH", std::string(":.:") + std::getenv("PATH"));
  const std::string dir = std::filesystem::path(RELOAD_RECORDER).parent_path();
  const std::vector<Case> cases = {
      {"blank", "   ", "重载命令为空"},
      {"exit status", std::string(RELOAD_RECORDER) + " a b",
       "执行重载命令失败: exit status 3\n命令: " + std::string(RELOAD_RECORDER) +
           "\n参数: [a b]\n工作目录: " + dir + "\n输出: bad config"},
      {"not on the search path", "myreload -x",
       "执行重载命令失败: exec: \"myreload\": executable file not found in $PATH\n命令: myreload\n"
       "参数: [-x]\n工作目录: \n输出: "},
  };
  for (const auto& c : cases) {
    useReload(c.cmd);
    auto s = ForceRewriteCertificate(a);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path("ran"))) << c.name;
    EXPECT_TRUE(std::filesystem::exists(a.CertPath)) << c.name;
  }
}

TEST_F(RenewalTest, EnabledNginxSectionsGoThroughTheNginxDeployment) {
  auto leaf = serve("a.test");
  auto a = seed("a.test", 1, "local");
  std::vector<db::Certificate> deployed;
  auto settings = agent::nginxOps().nginxSettingsFunc.override(
      [](const std::string&) -> Result<agent::DomainNginxSettings> {
        return agent::DomainNginxSettings{{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/", ""}, true};
      });
  auto deploy = agent::nginxOps().deployNginxFunc.override(
      [&](const agent::NginxSettings&, const db::Certificate& r) -> Result<std::string> {
        deployed.push_back(r);
        return std::string("fp");
      });
  ASSERT_TRUE(UpdateCertificates());
  ASSERT_EQ(deployed.size(), 1u);
  EXPECT_EQ(deployed[0].PublicKey, leaf.certPem);
  EXPECT_EQ(deployed[0].CertSource, "local");  // kept; fetched from the server
  EXPECT_EQ(db::GetCertificateWrapper("a.test")->PublicKey, leaf.certPem);
  EXPECT_FALSE(std::filesystem::exists(a.CertPath));
  EXPECT_TRUE(reloads().empty());
  EXPECT_THAT(out_->text(), HasSubstr("本次没有需要更新的证书\n"));

  auto missing = ApplyCertForDomain("nope.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fetch: local cert record not found for domain \"nope.test\"");
  EXPECT_EQ(agent::reasonCodeFor(missing.error()), agent::reason::kFetchFailed);
}

TEST_F(RenewalTest, ApplyRefusesKeyBlocksInTheCertificateTexts) {
  auto leaf = makeLeaf({"a.test"});
  mirvo_->addCertificate("a.test", ServedCertificate{leaf.certPem, leaf.keyPem, leaf.keyPem, 0});
  seed("a.test", 1);
  int deployed = 0;
  auto settings = agent::nginxOps().nginxSettingsFunc.override(
      [](const std::string&) -> Result<agent::DomainNginxSettings> {
        return agent::DomainNginxSettings{{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "/", ""}, true};
      });
  auto deploy = agent::nginxOps().deployNginxFunc.override(
      [&](const agent::NginxSettings&, const db::Certificate&) -> Result<std::string> {
        ++deployed;
        return std::string("fp");
      });
  auto s = ApplyCertForDomain("a.test");
  ASSERT_FALSE(s);
  EXPECT_EQ(agent::reasonCodeFor(s.error()), agent::reason::kFetchFailed);
  EXPECT_THAT(s.error().text(), HasSubstr("\"PRIVATE KEY\" block"));
  EXPECT_EQ(deployed, 0);
  EXPECT_EQ(db::GetCertificateWrapper("a.test")->PublicKey, "OLD CERT a.test");
}

// A record whose nginx section cannot be read fails alone, due or not; the
// run goes on with the next record.
TEST_F(RenewalTest, InvalidNginxSettingsFailTheirRecordAlone) {
  seed("a.test", 1);
  seedPair("b.test", 60, makeLeaf({"b.test"}));
  auto c = seed("c.test", 1);
  auto leaf = serve("c.test");
  auto settings = agent::nginxOps().nginxSettingsFunc.override(
      [](const std::string& domain) -> Result<agent::DomainNginxSettings> {
        if (domain == "c.test") return agent::DomainNginxSettings{};
        return fail("nginx binary must be an absolute local path");
      });
  auto s = UpdateCertificates();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "2 个域名更新失败 (共 3 个)");
  for (const char* d : {"a.test", "b.test"})
    EXPECT_THAT(out_->text(), HasSubstr(std::string("[ERROR] 域名 ") + d +
                                        ": nginx binary must be an absolute local path\n"));
  EXPECT_EQ(readAll(c.CertPath), leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);
}

TEST_F(RenewalTest, OneRecordAndEveryRecord) {
  auto a = seed("a.test", 40);
  auto b = seed("b.test", 50);
  ASSERT_TRUE(UpdateOneCertificate(false, a));
  EXPECT_THAT(out_->text(),
              HasSubstr("域名 a.test 的证书未过期，跳过更新（提前续期天数=10，距过期还有 39 天）\n"));
  serve("a.test");
  serve("b.test");
  ASSERT_TRUE(UpdateAllCertificatesNow());
  EXPECT_EQ(reloads().size(), 2u);
  EXPECT_THAT(out_->text(), HasSubstr("=== 全部更新完成 ===\n"));
}

TEST_F(RenewalTest, EveryRecordWithFailuresEndsWithTheirCount) {
  seed("a.test", 40);
  seed("b.test", 50);
  seed("c.test", 60);
  serve("b.test");
  auto s = UpdateAllCertificatesNow();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "2 个域名更新失败 (共 3 个)");
  EXPECT_THAT(out_->text(), HasSubstr("[ERROR] 域名 a.test: "));
  EXPECT_THAT(out_->text(), HasSubstr("[ERROR] 域名 c.test: "));
  EXPECT_THAT(out_->text(), HasSubstr("=== 全部更新完成 ===\n"));
  EXPECT_EQ(reloads().size(), 1u);  // the one that succeeded was still written and reloaded
}

// Every renewal that writes: a write that fails leaves the store as it was,
// so the next ordinary run finds the record different and writes it.
TEST_F(RenewalTest, AFailedWriteLeavesTheStoreBehindTheFiles) {
  struct Case {
    const char* name;
    std::function<Status(const db::Certificate&)> renew;
  };
  const std::vector<Case> cases = {
      {"run", [](const db::Certificate&) { return UpdateCertificates(); }},
      {"one", [](const db::Certificate& r) { return UpdateOneCertificate(true, r); }},
      {"forced", [](const db::Certificate& r) { return ForceRewriteCertificate(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string domain = std::string(c.name) + ".test";
    auto r = seed(domain, 1);
    auto leaf = serve(domain);
    {
      korvane::testing::FaultEnv faults;
      faults.arm(korvane::testing::FaultOp::Rename, {.error = EIO, .pathContains = ".key"});
      platform::ScopedEnv scoped(faults);
      EXPECT_FALSE(c.renew(r));
    }
    EXPECT_EQ(db::GetCertificateWrapper(domain)->PublicKey, "OLD CERT " + domain);
    EXPECT_FALSE(std::filesystem::exists(r.KeyPath));

    ASSERT_TRUE(UpdateCertificates()) << out_->text();
    EXPECT_EQ(readAll(r.CertPath), leaf.certPem);
    EXPECT_EQ(readAll(r.KeyPath), leaf.keyPem);
    EXPECT_EQ(db::GetCertificateWrapper(domain)->PublicKey, leaf.certPem);
    ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(r.ID));
  }
}

// A write that fails costs its own record only: the records before and
// after it are written, stored and reloaded; the one that failed stays behind.
TEST_F(RenewalTest, AFailedWriteInARunCostsItsRecordAlone) {
  auto a = seed("a.test", 1);
  auto b = seed("b.test", 1);
  auto c = seed("c.test", 1);
  auto leafA = serve("a.test");
  serve("b.test");
  auto leafC = serve("c.test");
  korvane::testing::FaultEnv faults;
  faults.arm(korvane::testing::FaultOp::Rename, {.error = EIO, .pathContains = "b.test.key"});
  {
    platform::ScopedEnv scoped(faults);
    auto s = UpdateCertificates();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "1 个域名更新失败 (共 3 个)");
  }
  EXPECT_EQ(readAll(a.KeyPath), leafA.keyPem);
  EXPECT_EQ(readAll(c.KeyPath), leafC.keyPem);
  EXPECT_EQ(db::GetCertificateWrapper("a.test")->PublicKey, leafA.certPem);
  EXPECT_EQ(db::GetCertificateWrapper("c.test")->PublicKey, leafC.certPem);
  EXPECT_EQ(db::GetCertificateWrapper("b.test")->PublicKey, "OLD CERT b.test");
  EXPECT_FALSE(std::filesystem::exists(b.KeyPath));
  EXPECT_EQ(reloads().size(), 1u);
}

// Each renewal the front ends run after a failed reload runs it again, once,
// though it writes nothing; the next one, the debt paid, runs none.
TEST_F(RenewalTest, EveryOrdinaryRenewalPaysAReloadOwedOnce) {
  struct Case {
    const char* name;
    std::function<Status(const db::Certificate&)> renew;
  };
  const std::vector<Case> cases = {
      {"run", [](const db::Certificate&) { return UpdateCertificates(); }},
      {"one, not due", [](const db::Certificate& r) { return UpdateOneCertificate(false, r); }},
      {"one, forced", [](const db::Certificate& r) { return UpdateOneCertificate(true, r); }},
      {"every record", [](const db::Certificate&) { return UpdateAllCertificatesNow(); }},
  };
  auto leaf = serve("a.test");
  auto r = seedPair("a.test", 60, leaf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing files: the renewal writes the record's pair.
    std::filesystem::remove(r.CertPath);
    std::filesystem::remove(r.KeyPath);
    {
      korvane::testing::ScopedEnvVar exitCode("RELOAD_EXIT", "1");
      const size_t reloaded = reloads().size();
      EXPECT_FALSE(c.renew(r));
      EXPECT_EQ(reloads().size(), reloaded + 1);  // the failed one is not run twice
    }
    const auto before = inodes(r);
    const size_t printed = out_->text().size();
    ASSERT_TRUE(c.renew(r)) << out_->text();
    EXPECT_EQ(inodes(r), before);
    EXPECT_THAT(out_->text().substr(printed), HasSubstr("尚未重载成功，现在执行重载命令\n"));
    const size_t reloaded = reloads().size();
    ASSERT_TRUE(c.renew(r)) << out_->text();
    EXPECT_EQ(reloads().size(), reloaded);
  }
}

// A reload that goes through clears only the debt it covers: files noted
// while it ran (an add beside a long cron reload) stay owed to the next one,
// whatever times the note carries (a clock set back meanwhile).
TEST_F(RenewalTest, AReloadKeepsTheDebtOfFilesNotedWhileItRan) {
  struct Case {
    const char* name;
    const char* noted;  // the record the command leaves, "$now" its time; empty: none
    bool kept;
  };
  const std::vector<Case> cases = {
      {"noted while it ran", R"({"since": "2020-01-01T00:00:00Z", "last": "$now"})", true},
      {"noted while it ran, its times before it", R"({"since": "2020-01-01T00:00:00Z"})", true},
      {"nothing noted while it ran", "", false},
  };
  const std::string owed = path("store/reload-owed.json");
  const std::string script = path("note-while-reloading");
  auto r = seedPair("a.test", 60, makeLeaf({"a.test"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Missing files: the run writes them and runs the command.
    std::filesystem::remove(r.CertPath);
    std::filesystem::remove(r.KeyPath);
    korvane::testing::writeAll(script, std::string("#!/bin/sh\nnow=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\n") +
                                           (*c.noted ? std::string("cat > \"$1\" <<EOF\n") + c.noted +
                                                           "\nEOF\n"
                                                     : std::string()));
    ::chmod(script.c_str(), 0700);
    useReload("\"" + script + "\" \"" + owed + "\"");
    ASSERT_TRUE(UpdateCertificates()) << out_->text();
    EXPECT_EQ(std::filesystem::exists(owed), c.kept);

    useReload(std::string("\"") + RELOAD_RECORDER + "\" -s reload");
    const size_t reloaded = reloads().size();
    const size_t printed = out_->text().size();
    ASSERT_TRUE(UpdateCertificates()) << out_->text();
    EXPECT_EQ(reloads().size(), reloaded + (c.kept ? 1 : 0));
    EXPECT_EQ(out_->text().find("尚未重载成功，现在执行重载命令\n", printed) != std::string::npos,
              c.kept);
    EXPECT_FALSE(std::filesystem::exists(owed));
  }
}

// The debt is on disk before the files are, so a run cut short between the
// two still reloads them next time. A rename that fails stands in for the cut.
TEST_F(RenewalTest, TheReloadIsOwedBeforeTheFilesLand) {
  for (const char* which : {"a.test.pem", "a.test.key"}) {
    SCOPED_TRACE(which);
    auto r = seedPair("a.test", 60, makeLeaf({"a.test"}));
    korvane::testing::FaultEnv faults;
    faults.arm(korvane::testing::FaultOp::Rename, {.error = EIO, .pathContains = which});
    {
      platform::ScopedEnv scoped(faults);
      EXPECT_FALSE(updateCertificateFiles(r));
    }
    EXPECT_TRUE(std::filesystem::exists(path("store/reload-owed.json")));
    std::filesystem::remove(path("store/reload-owed.json"));
    ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(r.ID));
  }
}

// A run notes its debt once, yet a pair that moves after a reload started
// (in another process, say) is noted again: that reload may not have read
// it, so its clear keeps the debt. Without such a pair it clears.
TEST_F(RenewalTest, APairMovedAfterAReloadStartedIsNotedAgain) {
  const std::string owed = path("store/reload-owed.json");
  int n = 0;
  for (bool movedAfter : {true, false}) {
    SCOPED_TRACE(movedAfter);
    const std::string tag = std::to_string(n++);
    auto first = seedPair("a" + tag + ".test", 60, makeLeaf({"a" + tag + ".test"}));
    auto second = seedPair("b" + tag + ".test", 60, makeLeaf({"b" + tag + ".test"}));
    ASSERT_TRUE(updateCertificateFiles(first)) << out_->text();
    const ReloadStart reload = ReloadStart::now();
    if (movedAfter) ASSERT_TRUE(updateCertificateFiles(second)) << out_->text();
    clearReloadOwed(reload);
    EXPECT_EQ(std::filesystem::exists(owed), movedAfter);
    std::filesystem::remove(owed);
  }
}

// A certificate on disk that expires later than the record's (left by a run
// whose store update failed, or put there by hand) is newer: the stored pair
// never replaces it.
TEST_F(RenewalTest, AStoredPairNeverReplacesANewerCertificateOnDisk) {
  auto newer = makeCert({.commonName = "a.test",
                         .dnsNames = {"a.test"},
                         .notAfterOffset = std::chrono::hours(24 * 200)});
  auto r = seedPair("a.test", 60, makeLeaf({"a.test"}));
  writeFiles(r, newer);
  const auto before = inodes(r);
  ASSERT_TRUE(UpdateCertificates()) << out_->text();
  ASSERT_TRUE(UpdateOneCertificate(false, r)) << out_->text();
  EXPECT_EQ(inodes(r), before);
  EXPECT_EQ(readAll(r.CertPath), newer.certPem);
  EXPECT_TRUE(reloads().empty());
}

// The store takes a run's records only after the directories holding their
// files are flushed, each directory once.
TEST_F(RenewalTest, ARunFlushesEachDirectoryOnceBeforeTheStoreTakesTheRecords) {
  std::vector<db::Certificate> seeded;
  for (const char* d : {"a.test", "b.test", "c.test"}) {
    db::Certificate r = seed(d, 1);
    r.KeyPath = path("keys/") + d + ".key";  // one key directory for all
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
    serve(d);
  }
  korvane::testing::FaultEnv counting;
  {
    platform::ScopedEnv scoped(counting);
    ASSERT_TRUE(UpdateCertificates()) << out_->text();
  }
  // certs/ and keys/ once; the store's folder once, for the reload the
  // run's files are owed, noted before the first of them
  EXPECT_EQ(counting.calls(korvane::testing::FaultOp::SyncDir), 2 + 1);
}

// One connection to the server and one reading of the settings for a run.
TEST_F(RenewalTest, ARunReusesItsConnectionAndReadsTheSettingsOnce) {
  for (const char* d : {"a.test", "b.test", "c.test"}) {
    seed(d, 1);
    serve(d);
  }
  // Any reading of the settings after the first fails.
  korvane::testing::FaultEnv faults;
  faults.arm(korvane::testing::FaultOp::ReadFile,
             {.error = EIO, .afterCalls = 1, .pathContains = "conf.ini"});
  {
    platform::ScopedEnv scoped(faults);
    ASSERT_TRUE(UpdateCertificates()) << out_->text();
  }
  EXPECT_EQ(faults.failures(korvane::testing::FaultOp::ReadFile), 0) << out_->text();
  EXPECT_EQ(reloads().size(), 1u);
  std::set<int> ports;
  for (const auto& r : mirvo_->requests(korvane::testing::kCertGetPath)) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

// Every single-record road checks what the server sends before it writes:
// one record's update, its forced rewrite and update-all (the window's and
// the menu's), and the domain's apply that writes files. A key that is not the certificate's leaves the working pair,
// the stored record and the reload alone, and the call says why.
TEST_F(RenewalTest, EverySingleRenewalRefusesAFetchedPairThatCannotServe) {
  const std::string mismatch =
      "certificate/private key mismatch or invalid PEM: private key does not match public key";
  const std::string said = "域名 a.test 获取的证书未通过检查，保留原证书: " + mismatch + "\n";
  struct Road {
    const char* name;
    std::function<Status(const db::Certificate&)> renew;
    std::string error;  // what the call's error or output holds
  };
  const std::vector<Road> roads = {
      {"one record", [](const db::Certificate& r) { return UpdateOneCertificate(true, r); }, said},
      {"forced rewrite", ForceRewriteCertificate, said},
      {"every record", [](const db::Certificate&) { return UpdateAllCertificatesNow(); }, said},
      // Its nginx section turned off since the caller looked.
      {"apply", [](const db::Certificate& r) { return ApplyCertForDomain(r.Domain); },
       "certificate_invalid: " + mismatch},
  };
  auto working = makeLeaf({"a.test"});
  auto r = seedPair("a.test", 2, working);
  writeFiles(r, working);
  auto served = makeLeaf({"a.test"});
  mirvo_->addCertificate("a.test",
                         ServedCertificate{served.certPem, "", makeLeaf({"a.test"}).keyPem, 0});
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    out_ = std::make_shared<util::StringWriter>();
    util::ScopedStdout captured(out_);
    auto s = road.renew(r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text() + out_->text(), HasSubstr(road.error));
    EXPECT_EQ(readAll(r.CertPath), working.certPem);
    EXPECT_EQ(readAll(r.KeyPath), working.keyPem);
    EXPECT_EQ(*db::GetCertificateWrapper("a.test"), r);
    EXPECT_TRUE(reloads().empty());
  }
}

// Outside a run too, a file another record names with a different pair is
// left as it is, and the refusal names the file and the other record.
TEST_F(RenewalTest, SingleRenewalsLeaveAFileAnotherRecordNamesAlone) {
  auto pairA = makeLeaf({"a.test"}), pairB = makeLeaf({"b.test"});
  auto a = seedPair("a.test", 2, pairA);
  auto b = seedPair("b.test", 2, pairB);
  b.CertPath = a.CertPath;
  b.KeyPath = a.KeyPath;
  ASSERT_TRUE(db::UpdateCertificateInDBWrapper(b));
  writeFiles(b, pairB);
  serve("a.test");
  const std::vector<std::pair<const char*, std::function<Status()>>> roads = {
      {"one record", [&] { return UpdateOneCertificate(true, a); }},
      {"forced rewrite", [&] { return ForceRewriteCertificate(a); }},
  };
  for (const auto& [name, road] : roads) {
    auto s = road();
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text(), "域名 a.test 的证书文件未写入: 与域名 b.test 的记录 (ID " +
                                    std::to_string(b.ID) + ") 共用文件 " + a.CertPath +
                                    "，两者的证书不同\n")
        << name;
    EXPECT_EQ(readAll(a.CertPath), pairB.certPem) << name;
    EXPECT_EQ(readAll(a.KeyPath), pairB.keyPem) << name;
    EXPECT_EQ(*db::GetCertificateWrapper("a.test"), a) << name;
    EXPECT_TRUE(reloads().empty()) << name;
  }
}

}  // namespace
}  // namespace korvane::certlist
