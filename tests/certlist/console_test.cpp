// The console certificate list through the real binary with piped answers:
// the set-up flow, the manager, add and delete, and the import of nginx
// configuration trees with its report to the server double.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "certlist/console_manager.h"
#include "certlist_fixture.h"
#include "config/ini.h"
#include "platform/process.h"
#include "support/file_helpers.h"
#include "support/trusted_dir.h"

namespace korvane::certlist::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// Drives the built program as a child process with its answers piped in, while the test process
// plays the server through the inherited double. Both sides meet in one store: run() gives the
// child a HOME inside the test's temporary directory, and the data directory of the test process
// is pointed at the folder under it, so records a test adds directly are seen by the child and the
// child's records can be read back through the db calls. Tests therefore check three things after
// a run: exit code and printed text, stored records, and files on disk.
class ConsoleTest : public CertListTest {
 protected:
  // The base set-up has to come first: it enters the temporary directory and starts mirvo_, which
  // the last line here uses. The store folder is made before anything opens it.
  void SetUp() override {
    CertListTest::SetUp();
    std::filesystem::create_directories(path("home/.korvane"));
    // Replaces the "store" folder the base fixture chose with the one the child finds through
    // HOME. Without this the test process would look at a different, empty store and miss what the
    // child wrote.
    storeDir_.emplace(db::dataDirectory.override(
        [this]() -> Result<std::string> { return path("home/.korvane"); }));
    // The server double can hand out a certificate for a.test and for no other domain unless a
    // test adds one, so other domains exercise the paths for a name the server does not know.
    served_ = korvane::testing::makeLeaf({"a.test"});
    mirvo_->addCertificate("a.test", {served_.certPem, "", served_.keyPem, 0});
  }

  // Input is the complete standard input: once its lines are used up the child meets the end of
  // input, which several tests rely on. Entries in env are appended after the fixed variables.
  platform::RunResult run(std::vector<std::string> args, std::string input,
                          std::vector<std::string> env = {}) {
    platform::RunOptions o;
    o.argv = {KORVANE_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = dir_.path();
    // Bounds a child that keeps asking or hangs, so a broken prompt loop fails the test instead of
    // blocking the suite.
    o.timeout = std::chrono::seconds(60);
    o.input = std::move(input);
    o.environment = std::vector<std::string>{"HOME=" + path("home"), "PATH=/usr/bin:/bin",
                                             "NO_COLOR=1", "TMPDIR=" + path("")};
    o.environment->insert(o.environment->end(), env.begin(), env.end());
    auto r = platform::runProcess(o);
    // A child that cannot be started is recorded as a failure without stopping the test; the
    // caller then gets a default result, so its later checks may fail as a consequence of this
    // one.
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // Gives one entry per recorded site report, in the double's order, holding the "domains" value
  // as compact JSON text. A body that is no JSON object gives "", an object without that key gives
  // "null", so a malformed report still counts as one and cannot pass for a missing one.
  std::vector<std::string> domainsReported() const {
    std::vector<std::string> out;
    for (const auto& rec : mirvo_->requests(korvane::testing::kSiteDiscoveryPath)) {
      // The false argument turns parse exceptions off; bad input yields a discarded value, which
      // is_object() then rejects.
      auto j = nlohmann::json::parse(rec.body, nullptr, false);
      out.push_back(j.is_object() ? j.value("domains", nlohmann::json()).dump() : "");
    }
    return out;
  }

  korvane::testing::TestCert served_;
  // Optional because the override can be made only in SetUp, after the base part has run. As a
  // member of the derived class it is destroyed before the override held by the base class.
  std::optional<decltype(db::dataDirectory.override({}))> storeDir_;
};

TEST_F(ConsoleTest, InitStoresTheAnswersAndLeadsIntoTheManager) {
  writeConfig("");
  // Removes the file but keeps the config folder, so init starts with no stored settings.
  std::filesystem::remove("config/conf.ini");
  // Answers in order: source, address with a trailing slash, key id, secret, an empty line that
  // takes the default restart command, 7 for the days before expiry, an empty line that skips the
  // folder import, and 0 to leave the manager that follows.
  const std::string answers = "mirvo\n" + mirvo_->url() + "/\nkid-new\nsecret-new\n"
                              "\n7\n\n0\n";
  auto r = run({"init"}, answers);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto doc = config::IniDocument::parse(korvane::testing::readAll("config/conf.ini"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("", "restart_cmd"), "nginx -s reload");
  EXPECT_EQ(doc->get("", "before_expiration_day"), "7");
  EXPECT_EQ(doc->get("", "is_init"), "1");
  // The typed address ended in "/", the stored one does not.
  EXPECT_EQ(doc->get("third.mirvo", "api_url"), mirvo_->url());
  EXPECT_EQ(doc->get("third.mirvo", "key_secret"), "secret-new");
  EXPECT_THAT(r.output, HasSubstr("初始化成功\n"));
  EXPECT_THAT(r.output, HasSubstr("目录为空，已跳过\n"));
  EXPECT_THAT(r.output, HasSubstr(">>> 程序退出\n"));
  // Typed secrets are never echoed back.
  EXPECT_THAT(r.output, Not(HasSubstr("secret-new")));
}

TEST_F(ConsoleTest, ShowMasksSecretsAndRejectsInvalidChoices) {
  // Adds a section with a further name level, so masking is checked for nested sections too, and
  // for a password that is merely encoded.
  writeConfig("restart_cmd = /bin/true", "[third.pfsense.gw]\napi_key = pf-secret\n"
                                         "ssh_password_b64 = cHc=\n");
  // The 0 ends the manager, so the line after it stays unused.
  auto r = run({"show"}, "9\n 1\n12\n0\nnot read\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("third.mirvo.key_secret: ********\n"));
  EXPECT_THAT(r.output, HasSubstr("third.west.api_key: ********\n"));
  EXPECT_THAT(r.output, HasSubstr("third.pfsense.gw.api_key: ********\n"));
  EXPECT_THAT(r.output, HasSubstr("third.pfsense.gw.ssh_password_b64: ********\n"));
  EXPECT_THAT(r.output, HasSubstr("restart_cmd: /bin/true\n"));
  // Looks for the raw values anywhere in the output, which also catches a secret printed outside
  // its masked line.
  for (const char* secret : {kSecret, kWestKey, "pf-secret", "cHc="})
    EXPECT_THAT(r.output, Not(HasSubstr(secret)));
  // A blank before the digit and two digits are both invalid.
  size_t first = r.output.find("无效的输入，请重新输入");
  ASSERT_NE(first, std::string::npos);
  // The second search starts one past the first hit, so at least two refusals are required; the
  // exact number is left open.
  EXPECT_NE(r.output.find("无效的输入，请重新输入", first + 1), std::string::npos);
  EXPECT_THAT(r.output, HasSubstr("| ID | 域名 | 状态 | 创建时间 | 过期时间 | 剩余天数 | 来源 | 公钥 | 私钥 |"));

  // End of input at the menu counts as leaving it: same closing line, exit code 0.
  auto eof = run({"show"}, "");
  EXPECT_EQ(eof.exitCode, 0);
  EXPECT_THAT(eof.output, HasSubstr(">>> 程序退出\n"));
}

// A record still waiting for its first certificate, as nginx-register
// stores one (no dates, its source the server), is shown waiting: no date
// of 1970, no negative days.
TEST_F(ConsoleTest, ShowListsARecordWithoutItsFirstCertificateAsWaiting) {
  // No dates are set here, which is what the display has to recognise instead of formatting an
  // empty time.
  db::Certificate waiting;
  waiting.Domain = "wait.test";
  waiting.Status = "待签发";
  waiting.CertSource = "mirvo";
  waiting.CertPath = "/srv/wait.crt";
  waiting.KeyPath = "/srv/wait.key";
  ASSERT_TRUE(db::AddCertificateToDBWrapper(waiting));
  auto r = run({"show"}, "0\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The three "-" columns are creation date, expiry date and days left, in the order of the table
  // header. The " +" parts absorb the padding, so column widths may change without breaking the
  // test.
  EXPECT_THAT(r.output, ::testing::ContainsRegex(
                            "\\| wait\\.test +\\| 待签发 +\\| - +\\| - +\\| - +\\| mirvo +\\| /srv/wait\\.crt"));
  EXPECT_THAT(r.output, Not(HasSubstr("1970")));
}

// The files an add writes were never reloaded: the next update reloads them
// though it writes nothing, and the one after that does not.
TEST_F(ConsoleTest, AddLeavesItsFilesOwedTheReloadTheNextUpdateRuns) {
  // The restart command is a helper program that notes its call in the file named by
  // RELOAD_RECORD. That variable goes to the child through env, so the three runs share one record
  // file.
  const std::string record = path("reloads.txt");
  writeConfig("restart_cmd = " RELOAD_RECORDER " -s reload");
  const std::vector<std::string> env = {"RELOAD_RECORD=" + record};
  auto add = run({"add"}, "a.test\n" + path("files/a.crt") + "\n" + path("files/a.key") + "\n", env);
  ASSERT_EQ(add.exitCode, 0) << add.output;
  // No record file means that the add did not run the restart command.
  EXPECT_FALSE(std::filesystem::exists(record));

  auto owed = run({"update"}, "", env);
  EXPECT_EQ(owed.exitCode, 0) << owed.output;
  EXPECT_THAT(owed.output, HasSubstr("起证书文件写入后尚未重载成功，现在执行重载命令\n"));
  // One line stands for one call: the helper's own folder, then its arguments, joined by "|".
  EXPECT_EQ(korvane::testing::readAll(record), std::filesystem::path(RELOAD_RECORDER).parent_path().string() +
                                                   "|-s|reload\n");
  auto quiet = run({"update"}, "", env);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.output;
  EXPECT_THAT(quiet.output, EndsWith("本次没有需要更新的证书\n"));
  // Compares the whole file again: a second reload would have added to or changed the single line.
  EXPECT_EQ(korvane::testing::readAll(record), std::filesystem::path(RELOAD_RECORDER).parent_path().string() +
                                                   "|-s|reload\n");
}

// An add runs no reload: when the debt of its files cannot be recorded
// (a directory stands where the record goes) its files are not written and
// it fails.
TEST_F(ConsoleTest, AnAddWhoseReloadOwedCannotBeRecordedFails) {
  // A directory under the record's name makes writing that file impossible, even for root, for
  // whom permission bits would not be enough.
  std::filesystem::create_directories(path("home/.korvane/reload-owed.json"));
  auto r = run({"add"}, "a.test\n" + path("files/a.crt") + "\n" + path("files/a.key") + "\n");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("更新域名 a.test 的证书文件失败: 记录待执行的重载失败"));
  // Neither file exists because the debt is recorded before the pair is written. With the steps
  // swapped, new files could stay on disk with nothing to tell a later update that a reload is
  // due.
  EXPECT_FALSE(std::filesystem::exists(path("files/a.crt")));
  EXPECT_FALSE(std::filesystem::exists(path("files/a.key")));
}

// Walks one record through its life: added, refused as a duplicate, kept when the deletion gets a
// bad number, then deleted by its ID.
TEST_F(ConsoleTest, AddFetchesWritesAndRefusesASecondRecord) {
  const std::string answers = "a.test\n" + path("files/a.crt") + "\n" + path("files/a.key") + "\n";
  auto r = run({"add"}, answers);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("添加证书成功\n"));
  EXPECT_EQ(korvane::testing::readAll(path("files/a.key")), served_.keyPem);

  // The same domain with the same paths is still refused: the existing record decides, and the
  // command fails instead of quietly succeeding.
  auto again = run({"add"}, answers);
  EXPECT_EQ(again.exitCode, 1);
  // The refusal ends its own line; no blank line follows it.
  EXPECT_THAT(again.output, EndsWith("\n域名 a.test 的证书信息已存在，无需重复添加\n"));
  EXPECT_THAT(again.output, Not(EndsWith("\n\n")));
  auto records = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);

  auto del = run({"del"}, "abc\n");
  EXPECT_EQ(del.exitCode, 1);
  EXPECT_THAT(del.output, HasSubstr("证书 ID 必须是整数\n"));
  // A leading plus sign is accepted as part of an integer, so record 5 could be typed as "+5".
  auto gone = run({"del"}, "+" + std::to_string(records->front().ID) + "\n");
  EXPECT_EQ(gone.exitCode, 0) << gone.output;
  EXPECT_THAT(gone.output, HasSubstr("删除证书成功\n"));
  EXPECT_TRUE(db::GetAllCertificatesWrapper()->empty());
}

// One path given for both, to add or in an imported configuration (as nginx
// allows): the file gets the certificate followed by the key, private.
TEST_F(ConsoleTest, AddAndFindWithOnePathForBothWriteOneFile) {
  const std::string added = path("files/a.pem");
  auto r = run({"add"}, "a.test\n" + added + "\n" + added + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(korvane::testing::readAll(added), served_.certPem + served_.keyPem);
  // The joined file contains the private key, so it gets the key's owner-only mode and not one fit
  // for a certificate.
  EXPECT_EQ(korvane::testing::modeOf(added), 0600u);

  korvane::testing::TrustedTempDir trusted;
  // The part above needs no such folder and has already run; the skip drops just the import half,
  // whose configuration must lie where only root can change it.
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  // The update below writes a file and so needs a restart command that succeeds without a running
  // nginx.
  writeConfig("restart_cmd = /bin/true");
  auto b = korvane::testing::makeLeaf({"b.test"});
  mirvo_->addCertificate("b.test", {b.certPem, "", b.keyPem, 0});
  // Both directives name the same path, built from the domain: b.test gives "b.test.pem" in the
  // trusted folder.
  auto site = [&](const std::string& domain) {
    const std::string both = trusted.path() + "/" + domain + ".pem";
    return "server {\n  server_name " + domain + ";\n  ssl_certificate " + both +
           ";\n  ssl_certificate_key " + both + ";\n}\n";
  };
  // The server has no certificate for c.test: the import reads its file.
  auto c = korvane::testing::makeLeaf({"c.test"});
  const std::string local = trusted.path() + "/c.test.pem";
  // Certificate first, key second, the order the program itself writes, so the import must split
  // one file into the two stored fields.
  korvane::testing::writeAll(local, c.certPem + c.keyPem);
  korvane::testing::writeAll(trusted.path() + "/sites.conf", site("b.test") + site("c.test"));
  auto found = run({"find"}, trusted.path() + "/sites.conf\n0\n");
  EXPECT_EQ(found.exitCode, 0) << found.output;
  auto imported = db::GetCertificateWrapper("c.test");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->CertSource, "local");
  EXPECT_EQ(imported->PublicKey, c.certPem);
  EXPECT_EQ(imported->PrivateKey, c.keyPem);

  // b.test was imported without touching the disk, so this update is what creates its file. c.test
  // came from a local file that is still valid and has to stay byte for byte as it was.
  auto updated = run({"update"}, "");
  EXPECT_EQ(updated.exitCode, 0) << updated.output;
  const std::string both = trusted.path() + "/b.test.pem";
  EXPECT_EQ(korvane::testing::readAll(both), b.certPem + b.keyPem);
  EXPECT_EQ(korvane::testing::modeOf(both), 0600u);
  EXPECT_EQ(korvane::testing::readAll(local), c.certPem + c.keyPem);
  EXPECT_THAT(updated.output, HasSubstr("域名 c.test 的证书未过期，跳过更新\n"));
}

// A number that names no record is refused by either back end of the store,
// and nothing is deleted.
TEST_F(ConsoleTest, DelOfANumberWithoutARecordIsRefusedByEitherStore) {
  // Runs the same scenario twice, each time from an empty store folder, so the two back ends must
  // agree on message, exit code and remaining records.
  for (bool keyValue : {false, true}) {
    SCOPED_TRACE(keyValue ? "key/value" : "SQL");
    // The store is reset before its folder is removed, so that the round does not go on with the
    // one opened for the previous round.
    db::ResetStoreForTesting();
    std::filesystem::remove_all(path("home/.korvane"));
    std::filesystem::create_directories(path("home/.korvane"));
    // The key/value store takes over where SQLite cannot open its file.
    if (keyValue) std::filesystem::create_directories(path("home/.korvane/korvane.db"));
    db::Certificate kept;
    kept.Domain = "kept.test";
    ASSERT_TRUE(db::AddCertificateToDBWrapper(kept));
    auto before = db::GetAllCertificatesWrapper();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 1u);
    // The store holds a single record, so any other number is unknown: with ID 1 the test types 8.
    const std::string unknown = std::to_string(before->front().ID + 7);

    auto r = run({"del"}, unknown + "\n");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("证书" + unknown + "不存在\n"));
    EXPECT_THAT(r.output, Not(HasSubstr("删除证书成功")));
    // Proves that the child really fell back to the key/value store; otherwise the second round
    // could pass while testing SQL again.
    if (keyValue) {
      EXPECT_THAT(r.output, HasSubstr("已成功切换到内嵌键值存储"));
    }
    // Resets once more so that the comparison reads what the child left behind. A failed read
    // becomes an empty list, which cannot equal the one record in before.
    db::ResetStoreForTesting();
    // Compares complete records, so a change to the kept record is noticed as well as its loss.
    EXPECT_EQ(db::GetAllCertificatesWrapper().value_or(std::vector<db::Certificate>{}), *before);
  }
}

// An nginx tree with a prefix, quoted paths, placeholder names and a name
// seen twice in one file and again in another.
void writeTree(const std::string& root, const std::string& localCert) {
  std::filesystem::create_directories(root + "/conf/vhost");
  // Relative certificate paths in the site files belong to this file's folder: "cert/a.pem" is
  // expected as conf/cert/a.pem, not below vhost.
  std::ofstream(root + "/conf/nginx.conf") << "events {}\nhttp { include vhost/*.conf; }\n";
  // Blocks are counted from 0: a.test with relative paths, a.test again with other paths, the
  // placeholder name "_", and plain.test without a certificate. Just the first of them should lead
  // to a record.
  std::ofstream(root + "/conf/vhost/a.conf")
      << "server {\n  listen 443 ssl;\n  server_name a.test www.a.test;\n"
         "  ssl_certificate cert/a.pem;\n  ssl_certificate_key \"cert/a.key\";\n}\n"
         "server {\n  server_name a.test;\n  ssl_certificate /x/other.pem;\n"
         "  ssl_certificate_key /x/other.key;\n}\n"
         "server {\n  server_name _;\n  ssl_certificate /x/d.pem;\n  ssl_certificate_key /x/d.key;\n}\n"
         "server {\n  server_name plain.test;\n  listen 80;\n}\n";
  // local.test names a key file that does not exist, and whether its certificate exists is up to
  // the caller. The second block repeats a.test from a.conf, to check duplicates across files.
  std::ofstream(root + "/conf/vhost/b.conf")
      << "server {\n  server_name local.test;\n  ssl_certificate '" << localCert
      << "';\n  ssl_certificate_key /missing/local.key;\n}\n"
         "server {\n  server_name a.test;\n  ssl_certificate cert/a.pem;\n"
         "  ssl_certificate_key cert/a.key;\n}\n";
}

TEST_F(ConsoleTest, FindImportsTheTreeAndReportsEachDomainOnce) {
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  const std::string ngx = trusted.path() + "/ngx";
  auto local = korvane::testing::makeLeaf({"local.test"});
  const std::string localCert = path("local.pem");
  // Only the certificate is written; the key path in the tree stays missing, which gives the
  // half-known record checked below.
  std::ofstream(localCert) << local.certPem;
  writeTree(ngx, localCert);
  // The pattern is typed as it stands, with no shell between, so the program expands it itself.
  // The 0 leaves the manager that opens after the import.
  auto r = run({"find"}, ngx + "/conf/vhost/*.conf\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("跳过 server_name=_ (server block #2, 默认/占位 server_name,非证书目标)"));
  EXPECT_THAT(r.output, HasSubstr("跳过 server_name=a.test (server block #1, 同一文件已经处理过该域名,避免互相覆盖)"));

  auto records = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(records);
  // Two records out of six server blocks: the repeats of a.test, the placeholder and the block
  // without a certificate add none.
  ASSERT_EQ(records->size(), 2u);
  const auto& a = (*records)[0];
  EXPECT_EQ(a.Domain, "a.test");
  EXPECT_EQ(a.CertSource, "mirvo");
  EXPECT_EQ(a.CertPath, ngx + "/conf/cert/a.pem");
  EXPECT_EQ(a.KeyPath, ngx + "/conf/cert/a.key");
  const auto& l = (*records)[1];
  EXPECT_EQ(l.Domain, "local.test");
  // The server does not know local.test, so its certificate comes from the file in the
  // configuration. The unreadable key leaves PrivateKey empty and does not stop the import.
  EXPECT_EQ(l.CertSource, "local");
  EXPECT_EQ(l.PublicKey, local.certPem);
  EXPECT_EQ(l.PrivateKey, "");
  // The import writes no files.
  EXPECT_FALSE(std::filesystem::exists(ngx + "/conf/cert/a.pem"));
  // A single element means a single request: both domains travel in one report, and a.test is
  // listed once though two files name it.
  EXPECT_THAT(domainsReported(),
              ElementsAre(R"(["a.test","local.test"])"));
}

TEST_F(ConsoleTest, FindSendsNothingWhenTheUploadIsSwitchedOff) {
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  writeConfig("site_monitor_auto_upload = 0");
  // none.pem is never created, so for local.test neither the server nor the disk has a
  // certificate, and it can be registered only as a placeholder.
  writeTree(trusted.path() + "/ngx", path("none.pem"));
  auto r = run({"find"}, trusted.path() + "/ngx/conf/vhost/b.conf\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("已禁用 site_monitor_auto_upload,跳过上报到中央监控"));
  EXPECT_THAT(r.output, HasSubstr("按占位符注册"));
  EXPECT_TRUE(domainsReported().empty());
  auto records = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // local.test comes first because its block opens b.conf.
  EXPECT_EQ((*records)[0].CertSource, "placeholder");
  EXPECT_EQ((*records)[0].Status, "待签发");
}

// Renewals write as root where an imported configuration points: only a
// configuration nobody but root (or the agent) can change is imported.
TEST_F(ConsoleTest, FindImportsOnlyConfigurationsOnlyRootCanChange) {
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  const std::string root = trusted.path();
  auto site = [](const std::string& domain, const std::string& cert, const std::string& key) {
    return "server {\n  server_name " + domain + ";\n  ssl_certificate " + cert +
           ";\n  ssl_certificate_key " + key + ";\n}\n";
  };
  // The defaults describe an acceptable file, owned by root with mode 0644, so an entry in the
  // table spells out just what makes it unacceptable.
  struct Planted {
    std::string file, domain;
    uid_t owner = 0;
    unsigned mode = 0644;
    gid_t group = 0;
  };
  std::filesystem::create_directories(root + "/open");
  ::chmod((root + "/open").c_str(), 0777);
  // Under the shared temporary folder, in a folder another account owns:
  // /tmp lets it swap nothing of root's, but that folder is its own.
  std::filesystem::create_directories(path("tmpconf"));
  ASSERT_EQ(::chown(path("tmpconf").c_str(), 65534, 65534), 0);
  // One reason for refusal per entry: a foreign owner, write access for everyone, write access for
  // a foreign group, a folder open to everyone, and a folder owned by another account. In the last
  // two the file itself is root's with mode 0644, so checking the file alone would accept it.
  const std::vector<Planted> planted = {
      {root + "/other.conf", "other.test", 65534, 0644, 65534},
      {root + "/writable.conf", "writable.test", 0, 0666},
      {root + "/shared.conf", "shared.test", 0, 0664, 65534},
      {root + "/open/site.conf", "open.test", 0, 0644},
      {path("tmpconf/site.conf"), "tmp.test", 0, 0644},
  };
  for (const auto& p : planted) {
    // The planted paths point at system files, the kind of target a renewal running as root must
    // not be led to.
    korvane::testing::writeAll(p.file, site(p.domain, "/etc/passwd", "/etc/shadow"));
    ASSERT_EQ(::chown(p.file.c_str(), p.owner, p.group), 0);
    ::chmod(p.file.c_str(), p.mode);
  }
  // The link sits in the trusted folder but leads to a file in the foreign one, so the target's
  // location has to be judged and not just the link's.
  std::filesystem::create_symlink(path("tmpconf/site.conf"), root + "/linked.conf");
  // Quoted values are read as nginx reads them: blanks and ";" belong to the path.
  korvane::testing::writeAll(root + "/good.conf",
                             site("good.test", "\"/srv/a b/good.pem\"", "'/srv/good;1.key'"));

  std::string typed;
  // Several files go into one answer, separated by blanks, with the acceptable one last: the
  // refusals before it must not end the import.
  for (const auto& p : planted) typed += p.file + " ";
  typed += root + "/linked.conf " + root + "/good.conf";
  auto r = run({"find"}, typed + "\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  size_t skipped = 0;
  for (size_t at = r.output.find("跳过不可信的配置文件: "); at != std::string::npos;
       at = r.output.find("跳过不可信的配置文件: ", at + 1))
    ++skipped;
  // Five planted files and the link make six refusals, one message for each.
  EXPECT_EQ(skipped, planted.size() + 1) << r.output;
  // Who else may write is said in words.
  const struct group* nogroup = ::getgrgid(65534);
  EXPECT_THAT(r.output, HasSubstr(root + "/writable.conf 允许所有用户写入\n"));
  EXPECT_THAT(r.output, HasSubstr(root + "/open 允许所有用户写入\n"));
  EXPECT_THAT(r.output, HasSubstr(root + "/shared.conf 允许组 " +
                                  (nogroup ? nogroup->gr_name : "65534") + " 的成员写入\n"));
  // Windows security identifiers begin with "S-1-"; such a form has no place in a message about a
  // Unix account or group.
  EXPECT_THAT(r.output, Not(HasSubstr("S-1-")));

  auto records = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Domain, "good.test");
  EXPECT_EQ((*records)[0].CertPath, "/srv/a b/good.pem");
  EXPECT_EQ((*records)[0].KeyPath, "/srv/good;1.key");
}

// Covers the two path questions, each with an unusable answer and with input that ends there. An
// ended input is treated like an empty answer, and a key path of two blanks counts as empty.
TEST_F(ConsoleTest, AddWithoutBothPathsStoresNothing) {
  struct Case {
    const char* name;
    std::string input;
    std::string refusal;
  };
  const std::string crt = path("files/a.crt");
  const std::vector<Case> cases = {
      {"empty certificate path", "a.test\n\n" + path("files/a.key") + "\n", "证书存放路径不能为空\n"},
      {"end at the certificate path", "a.test\n", "证书存放路径不能为空\n"},
      {"blank key path", "a.test\n" + crt + "\n  \n", "私钥存放路径不能为空\n"},
      {"end at the key path", "a.test\n" + crt + "\n", "私钥存放路径不能为空\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"add"}, c.input);
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
    EXPECT_THAT(r.output, EndsWith(c.refusal)) << c.name;
    EXPECT_THAT(r.output, Not(HasSubstr("添加证书成功"))) << c.name;
    auto records = db::GetAllCertificatesWrapper();
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty()) << c.name;
  }
  // Checked after the loop, since the two key path cases had already given a usable certificate
  // path: nothing may be written before both paths are known.
  EXPECT_FALSE(std::filesystem::exists(crt));
}

// An add whose files cannot be written keeps no record and says so; the
// corrected add then succeeds.
TEST_F(ConsoleTest, AnAddWhoseFilesCannotBeWrittenKeepsNoRecord) {
  // Prepares three different obstacles at the certificate path. The third is an existing file with
  // foreign content, which could be overwritten as far as the file system is concerned and must be
  // refused for what it holds.
  std::filesystem::create_directories(path("files/folder.crt"));
  korvane::testing::writeAll(path("files/plain"), "not a folder\n");
  korvane::testing::writeAll(path("files/passwd"), "root:x:0:0:root:/root:/bin/bash\n");
  struct Case {
    const char* name;
    std::string cert;
  };
  const std::vector<Case> cases = {
      {"a folder where the file goes", path("files/folder.crt")},
      {"a file where its folder goes", path("files/plain/a.crt")},
      {"a file that is no certificate", path("files/passwd")},
  };
  for (const auto& c : cases) {
    auto r = run({"add"}, "a.test\n" + c.cert + "\n" + path("files/a.key") + "\n");
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
    EXPECT_THAT(r.output, HasSubstr("更新域名 a.test 的公钥文件失败: ")) << c.name;
    EXPECT_THAT(r.output, EndsWith("\n证书文件未写入，未保存域名 a.test 的记录\n")) << c.name;
    EXPECT_THAT(r.output, Not(HasSubstr("添加证书成功"))) << c.name;
    EXPECT_TRUE(db::GetAllCertificatesWrapper()->empty()) << c.name;
    // The key path is usable in all three cases, so its absence shows that a failing certificate
    // file also keeps the key from being written.
    EXPECT_FALSE(std::filesystem::exists(path("files/a.key"))) << c.name;
  }
  EXPECT_EQ(korvane::testing::readAll(path("files/passwd")), "root:x:0:0:root:/root:/bin/bash\n");

  // Uses the same domain as the failed attempts: had one of them left a record, this add would be
  // refused as a duplicate.
  auto corrected = run({"add"}, "a.test\n" + path("files/a.crt") + "\n" + path("files/a.key") + "\n");
  EXPECT_EQ(corrected.exitCode, 0) << corrected.output;
  EXPECT_THAT(corrected.output, EndsWith("添加证书成功\n"));
  auto records = db::GetAllCertificatesWrapper();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().CertPath, path("files/a.crt"));
  EXPECT_EQ(korvane::testing::readAll(path("files/a.crt")), served_.certPem);
}

// An add onto a file another record writes with a different pair (here its
// certificate file as the new key file) is refused, naming that record, by
// the console and by the window's add; nothing is stored or written.
TEST_F(ConsoleTest, AnAddOntoAFileAnotherRecordWritesIsRefused) {
  auto held = korvane::testing::makeLeaf({"b.test"});
  db::Certificate b;
  b.Domain = "b.test";
  b.Status = "有效";
  b.PublicKey = held.certPem;
  b.PrivateKey = held.keyPem;
  b.CertPath = path("files/site.crt");
  b.KeyPath = path("files/site.key");
  b.CertSource = "mirvo";
  ASSERT_TRUE(db::AddCertificateToDBWrapper(b));
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(b.CertPath, held.certPem);
  korvane::testing::writeAll(b.KeyPath, held.keyPem);
  // The ID is read back from the store because it is assigned there; the local b does not show it.
  // The text is built once, since both ways of adding must give the same words.
  const std::string refusal = "拒绝添加域名 a.test: 与域名 b.test 的记录 (ID " +
                              std::to_string(db::GetCertificateWrapper("b.test")->ID) +
                              ") 共用文件 " + b.CertPath + "，两者的证书不同";

  // The collision is on the second path, a certificate file reused as a key file, so comparing
  // certificate paths with each other would miss it.
  auto r = run({"add"}, "a.test\n" + path("files/a.crt") + "\n" + b.CertPath + "\n");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // Piped answers are not echoed, so the refusal follows directly on the prompt's line.
  EXPECT_THAT(r.output, EndsWith("私钥存放路径（需包含文件名）: " + refusal + "\n"));
  // Runs inside the test process, not the child, and reaches the same store through the override
  // made in SetUp. Here the shared file is given as the certificate path.
  auto window = AddCertificateForGui("a.test", b.CertPath, path("files/a.key"));
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text(), refusal);

  EXPECT_EQ(db::GetAllCertificatesWrapper()->size(), 1u);
  EXPECT_EQ(korvane::testing::readAll(b.CertPath), held.certPem);
  EXPECT_EQ(korvane::testing::readAll(b.KeyPath), held.keyPem);
  EXPECT_FALSE(std::filesystem::exists(path("files/a.crt")));
}

// The set-up flow with a default server address the flow itself refuses:
// the end of input at any question ends it, nothing after it is stored.
TEST_F(ConsoleTest, EndOfInputAtAnySetUpQuestionEndsTheFlow) {
  const std::vector<std::string> answers = {"mirvo",   "",           mirvo_->url(),
                                            "kid-new", "secret-new", "/bin/true"};
  // Seven runs, with 0 to 6 answers given. Even the full list stops short of the last questions,
  // so is_init must stay unset in every run.
  for (size_t given = 0; given <= answers.size(); ++given) {
    std::filesystem::remove("config/conf.ini");
    // Written anew for each run, so settings stored by the previous one cannot carry over.
    std::ofstream("config/conf.ini") << "[third.mirvo]\ndefault_api_url = ftp://x\n";
    std::string input;
    for (size_t i = 0; i < given; ++i) input += answers[i] + "\n";
    auto r = run({"init"}, input);
    EXPECT_EQ(r.exitCode, 0) << given;
    // A flow that kept repeating its question after the end of input would soon pass this size.
    EXPECT_LT(r.output.size(), 4096u) << given;
    auto doc = config::IniDocument::parse(korvane::testing::readAll("config/conf.ini"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get("", "is_init").value_or(""), "") << given;
    EXPECT_THAT(r.output, Not(HasSubstr("初始化成功"))) << given;
    // Here the input is "mirvo" and an empty line: the empty line takes the default, which is
    // refused for its scheme, and the repeated question then meets the end of input.
    if (given == 2) {  // the refused default is said once, then the flow ends
      EXPECT_THAT(r.output, HasSubstr("（默认: ftp://x）: ApiUrl 错误，需要包含 http:// 或 https://，请重新输入\n"
                                      "请输入ApiUrl（默认: ftp://x）: "));
    }
  }
}

// Answers are whole lines: a long one is taken whole, an over-long one and
// one with control characters are refused and asked again, never stored.
TEST_F(ConsoleTest, SetUpAnswersAreWholeAndControlCharactersNeverStored) {
  std::filesystem::remove("config/conf.ini");
  // 6010 characters: long for a typed line, yet far below the limit of 65536 bytes, so it must be
  // stored uncut.
  const std::string longCmd = "/bin/echo " + std::string(6000, 'r');
  // 70000 characters exceed the limit, so the first question is asked again before "mirvo" counts.
  // The key id and the secret are each sent once with a control character and once clean. The s
  // suffix matters: without it the literal would end at the NUL and the later answers would be
  // lost.
  const std::string answers = std::string(70000, 'x') + "\nmirvo\n" + mirvo_->url() +
                              "\nkid\0new\nkid-new\nsec\x1bret\nsecret-new\n"s + longCmd +
                              "\n\n\n0\n";
  auto r = run({"init"}, answers);
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
  auto text = korvane::testing::readAll("config/conf.ini");
  auto doc = config::IniDocument::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("third.mirvo", "key_id"), "kid-new");
  EXPECT_EQ(doc->get("third.mirvo", "key_secret"), "secret-new");
  EXPECT_EQ(doc->get("", "restart_cmd"), longCmd);
  // Searches the raw file as well, since a control character could sit outside the values compared
  // above.
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_THAT(r.output, HasSubstr("输入过长 (超过 65536 字节)，未采用，请重新输入\n"));
  EXPECT_THAT(r.output, HasSubstr("请输入KeyId: 输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n请输入KeyId: "));
  EXPECT_THAT(r.output, HasSubstr("请输入KeySecret: 输入含有控制字符 (如 NUL、ESC)，未采用，请重新输入\n"
                                  "请输入KeySecret: "));
}

}  // namespace
}  // namespace korvane::certlist::testing
