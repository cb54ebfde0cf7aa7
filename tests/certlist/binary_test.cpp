// "update" and "cron" through the real program, against the server double,
// a recording reload program, real nginx and faketime.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certlist_fixture.h"
#include "cli/child_process.h"
#include "nginx/instance/tls_verify.h"
#include "platform/clock.h"
#include "support/nginx_instance.h"
#include "support/wait_until.h"
#include "util/files.h"

namespace korvane::certlist {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::cli::testing::ChildProcess;
using korvane::testing::makeLeaf;
using korvane::testing::modeOf;
using korvane::testing::readAll;
using korvane::testing::ServedCertificate;

constexpr int64_t kDay = 86400;

struct ProgramRun {
  int status = -1;
  std::string output;
};

class BinaryTest : public testing::CertListTest {
 protected:
  void SetUp() override {
    CertListTest::SetUp();
    std::filesystem::create_directories(path("home/.korvane"));
    // The program keeps its store under HOME; the test reads and seeds the same one.
    storeDir_.emplace(db::dataDirectory.override(
        [this]() -> Result<std::string> { return path("home/.korvane"); }));
    setReload(std::string(RELOAD_RECORDER) + " -s reload");
  }

  void setReload(const std::string& cmd) { ASSERT_TRUE(config::SetConfig("", "restart_cmd", cmd)); }

  db::Certificate seed(const std::string& domain, int64_t days, const std::string& dir = "files") {
    db::Certificate r;
    r.Domain = domain;
    r.Status = "有效";
    r.ExpireTime = platform::unixNow() + days * kDay;
    r.PublicKey = "OLD";
    r.PrivateKey = "OLD";
    r.CertPath = path(dir + "/" + domain + ".crt");
    r.KeyPath = path(dir + "/" + domain + ".key");
    r.CertSource = "mirvo";
    EXPECT_TRUE(db::AddCertificateToDBWrapper(r));
    return r;
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"HOME=" + path("home"), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "TMPDIR=" + path(""), "RELOAD_RECORD=" + record_};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  ProgramRun run(std::vector<std::string> args, std::vector<std::string> prefix = {},
          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(KORVANE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = path("run-" + std::to_string(runs_++) + ".out");
    ChildProcess child(argv, environment(env), dir_.path(), out);
    auto status = child.wait(std::chrono::seconds(120));
    return {status.value_or(-1), readAll(out)};
  }

  std::vector<std::string> reloads() const {
    std::vector<std::string> lines;
    std::istringstream in(readAll(record_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string record_ = path("reloads.txt");
  std::optional<decltype(db::dataDirectory.override({}))> storeDir_;
  int runs_ = 0;
};

TEST_F(BinaryTest, UpdateWritesDueRecordsReloadsOnceAndThenHasNothingToDo) {
  auto a = seed("a.test", 2);
  auto b = seed("b.test", 4);
  seed("later.test", 90);
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(a.CertPath, "OLD");
  ::chmod(a.CertPath.c_str(), 0604);
  auto leafA = makeLeaf({"a.test"});
  auto leafB = makeLeaf({"b.test"});
  mirvo_->addCertificate("a.test", ServedCertificate{leafA.certPem, "", leafA.keyPem, 0});
  mirvo_->addCertificate("b.test", ServedCertificate{leafB.certPem, "", leafB.keyPem, 0});

  auto first = run({"update"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(readAll(a.CertPath), leafA.certPem);
  EXPECT_EQ(modeOf(a.CertPath), 0604u);
  EXPECT_EQ(readAll(a.KeyPath), leafA.keyPem);
  EXPECT_EQ(modeOf(a.KeyPath), 0600u);
  EXPECT_EQ(readAll(b.CertPath), leafB.certPem);
  EXPECT_EQ(modeOf(b.CertPath), 0644u);
  EXPECT_EQ(modeOf(b.KeyPath), 0600u);
  EXPECT_THAT(reloads(), ::testing::ElementsAre(
                             std::filesystem::path(RELOAD_RECORDER).parent_path().string() +
                             "|-s|reload"));
  EXPECT_THAT(first.output, HasSubstr("域名 later.test 的证书未过期，跳过更新\n"));
  EXPECT_THAT(first.output, HasSubstr("更新证书完成\n"));
  for (const auto& r : mirvo_->requests(korvane::testing::kCertGetPath))
    EXPECT_TRUE(r.tokenValid) << r.tokenProblem;

  auto second = run({"update"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, HasSubstr("本次没有需要更新的证书\n"));
  EXPECT_EQ(reloads().size(), 1u);
}

TEST_F(BinaryTest, AFailedUpdateEndsWithStatusOne) {
  seed("a.test", 1);
  auto leaf = makeLeaf({"a.test"});
  mirvo_->addCertificate("a.test", ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});
  setReload("");
  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("重载命令为空\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("Error:")));
}

TEST_F(BinaryTest, AnEnabledNginxSectionDeploysThroughRealNginx) {
  if (!korvane::testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  korvane::testing::NginxInstance nginx;
  auto old = makeLeaf({"site.test"});
  auto files = nginx.writeCert("site", old);
  ASSERT_TRUE(nginx.start("server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name site.test;\n"
                          "  ssl_certificate " + files.cert + ";\n  ssl_certificate_key " +
                          files.key + ";\n}\n"));
  auto ca = korvane::testing::makeCA();
  auto next = makeLeaf({"site.test"}, &ca);
  mirvo_->addCertificate("site.test", ServedCertificate{next.certPem, ca.certPem, next.keyPem, 0});
  db::Certificate r;
  r.Domain = "site.test";
  r.ExpireTime = platform::unixNow() + kDay;
  r.CertPath = files.cert;
  r.KeyPath = files.key;
  r.CertSource = "mirvo";
  ASSERT_TRUE(db::AddCertificateToDBWrapper(r));
  const std::string section = "nginx:site.test";
  ASSERT_TRUE(config::SetConfig(section, "enabled", "true"));
  ASSERT_TRUE(config::SetConfig(section, "binary", nginx.binary()));
  ASSERT_TRUE(config::SetConfig(section, "config", nginx.config()));
  ASSERT_TRUE(config::SetConfig(section, "prefix", nginx.prefix()));
  ASSERT_TRUE(config::SetConfig(section, "verify_address", nginx.verifyAddress()));

  auto run1 = run({"update"});
  ASSERT_EQ(run1.status, 0) << run1.output;
  auto served = nginx::verifyServedCertificate(nginx.verifyAddress(), "site.test",
                                               util::certificateFingerprint(next.der));
  EXPECT_TRUE(served) << served.error().text();
  EXPECT_EQ(readAll(files.cert), next.certPem + ca.certPem);
  EXPECT_TRUE(reloads().empty());  // nginx reloaded itself; the reload command did not run
  auto stored = db::GetCertificateWrapper("site.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PublicKey, next.certPem + ca.certPem);
}

// A run killed while it waits for the server: every pair it wrote is whole,
// the store is no newer than the files, and the next run finishes the work.
TEST_F(BinaryTest, AKilledUpdateLeavesWholePairsAndTheStoreBehindThem) {
  std::vector<db::Certificate> records;
  std::vector<korvane::testing::TestCert> leaves;
  for (const char* d : {"a.test", "b.test", "c.test"}) {
    records.push_back(seed(d, 1));
    leaves.push_back(makeLeaf({d}));
    mirvo_->addCertificate(d, ServedCertificate{leaves.back().certPem, "", leaves.back().keyPem, 0});
  }
  mirvo_->script(korvane::testing::kCertGetPath, {}, 2);
  mirvo_->delay(korvane::testing::kCertGetPath, std::chrono::seconds(60));  // the third one

  std::string out = path("killed.out");
  ChildProcess child({KORVANE_BIN, "update"}, environment(), dir_.path(), out);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(korvane::testing::waitUntil(
      [&] { return mirvo_->requests(korvane::testing::kCertGetPath).size() == 3; },
      std::chrono::seconds(60)))
      << readAll(out);
  child.signalGroup(SIGKILL);
  child.wait(std::chrono::seconds(10));

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(readAll(records[i].CertPath), leaves[i].certPem);
    EXPECT_EQ(readAll(records[i].KeyPath), leaves[i].keyPem);
  }
  EXPECT_FALSE(std::filesystem::exists(records[2].CertPath));
  for (const auto& r : records) EXPECT_EQ(db::GetCertificateWrapper(r.Domain)->PublicKey, "OLD");
  db::ResetStoreForTesting();

  auto again = run({"update"});
  ASSERT_EQ(again.status, 0) << again.output;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(readAll(records[i].CertPath), leaves[i].certPem);
    EXPECT_EQ(readAll(records[i].KeyPath), leaves[i].keyPem);
    EXPECT_EQ(db::GetCertificateWrapper(records[i].Domain)->PublicKey, leaves[i].certPem);
  }
  EXPECT_EQ(reloads().size(), 1u);
}

// Local time of the machine is used; the fake clock starts two seconds
// before 04:00 of the test's zone.
TEST_F(BinaryTest, CronRunsTheJobAtFourAndRefusesASecondJob) {
  if (!std::filesystem::exists("/usr/bin/faketime")) GTEST_SKIP() << "faketime is not installed";
  auto a = seed("a.test", 1);
  auto leaf = makeLeaf({"a.test"});
  mirvo_->addCertificate("a.test", ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});

  std::string out = path("cron.out");
  ChildProcess job({"/usr/bin/faketime", "2026-12-17 03:59:58", KORVANE_BIN, "cron", "--force"},
                   environment({"TZ=Europe/Berlin"}), dir_.path(), out);
  ASSERT_TRUE(job.started());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readAll(path("cron.log")).find("更新证书完成") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = readAll(path("cron.log"));
  EXPECT_THAT(log, HasSubstr("更新证书完成"));
  EXPECT_EQ(readAll(a.CertPath), leaf.certPem);
  EXPECT_EQ(modeOf(path("cron.log")), 0644u);
  std::string startup = readAll(out);
  EXPECT_THAT(startup, HasSubstr("任务挂载成功，现在可以退出程序了，证书检查会在每天凌晨4点自动执行\n"));

  // The log's lines: date and time of the fake clock, file and line, text.
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         "2026/12/17 04:00:0[0-9]\\.[0-9]{6} .*cron_job\\.cpp:[0-9]+: 任务开始执行"));
  EXPECT_THAT(second, ::testing::MatchesRegex(
                          "Cron: 2026/12/17 04:00:0[0-9]\\.[0-9]{6} .*cron_job\\.cpp:[0-9]+: "
                          "cronPid [0-9]+ pid [0-9]+ currentPid [0-9]+"));
  auto pid = config::GetConfig("", "cron_pid");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(pid->empty());

  auto refused = run({"cron"});
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output, "证书更新任务已存在，无需重复添加\n当前任务PID: " + *pid + "\n");
  job.signalGroup(SIGKILL);  // faketime waits for the job it started
  job.wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvane::certlist
