// "update" and "cron" through the real program, against the server double,
// a recording reload program, real nginx and faketime.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certlist_fixture.h"
#include "cli/child_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/loopback_port.h"
#include "support/nginx_instance.h"
#include "support/trusted_dir.h"
#include "support/wait_until.h"
#include "tx/tls_check.h"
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
    return seedAt(domain, path(dir + "/" + domain + ".crt"), path(dir + "/" + domain + ".key"),
                  days);
  }
  db::Certificate seedAt(const std::string& domain, const std::string& cert, const std::string& key,
                         int64_t days = 1, const std::string& source = "mirvo") {
    db::Certificate r;
    r.Domain = domain;
    r.Status = "有效";
    r.ExpireTime = platform::unixNow() + days * kDay;
    r.PublicKey = "OLD";
    r.PrivateKey = "OLD";
    r.CertPath = cert;
    r.KeyPath = key;
    r.CertSource = source;
    EXPECT_TRUE(db::AddCertificateToDBWrapper(r));
    return r;
  }

  korvane::testing::TestCert serve(const std::string& domain) {
    auto leaf = makeLeaf({domain});
    mirvo_->addCertificate(domain, ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});
    return leaf;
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

  std::string owedFile() const { return path("home/.korvane/reload-owed.json"); }

  std::string record_ = path("reloads.txt");
  std::optional<decltype(db::dataDirectory.override({}))> storeDir_;
  int runs_ = 0;
};

// A set-up flow the input ends is not offered a second time, where the
// run no longer lets Ctrl+C end a prompt.
TEST_F(BinaryTest, UpdateOffersAnUnfinishedSetUpOnce) {
  ASSERT_TRUE(config::SetConfig("", "is_init", "0"));
  auto r = run({"update"});
  size_t offers = 0;
  for (size_t at = r.output.find("现在开始初始化流程"); at != std::string::npos;
       at = r.output.find("现在开始初始化流程", at + 1))
    ++offers;
  EXPECT_EQ(offers, 1u) << r.output;
  EXPECT_TRUE(reloads().empty());
}

TEST_F(BinaryTest, UpdateWritesDueRecordsReloadsOnceAndThenHasNothingToDo) {
  auto a = seed("a.test", 2);
  auto b = seed("b.test", 4);
  seed("later.test", 90);
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(a.CertPath, makeLeaf({"a.test"}).certPem);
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

ino_t inodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A record added without its files (not due) and one whose files hold an
// older pair than the record (due, the server has nothing newer): one
// "update" writes both and reloads once; the next writes and reloads nothing.
TEST_F(BinaryTest, UpdateWritesFilesThatDoNotHoldTheirRecordAndThenLeavesThem) {
  auto leafA = serve("a.test");
  auto leafB = serve("b.test");
  seed("a.test", 60);
  seed("b.test", 2);
  db::Certificate a = *db::GetCertificateWrapper("a.test"), b = *db::GetCertificateWrapper("b.test");
  for (auto* r : {&a, &b}) {
    const auto& leaf = r == &a ? leafA : leafB;
    r->PublicKey = leaf.certPem;
    r->PrivateKey = leaf.keyPem;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(*r));
  }
  // Expires before the record's pair, so it is older whenever it was made.
  auto older = korvane::testing::makeCert({.commonName = "b.test", .dnsNames = {"b.test"},
                                           .notAfterOffset = std::chrono::hours(24 * 30)});
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(b.CertPath, older.certPem);
  korvane::testing::writeAll(b.KeyPath, older.keyPem);

  auto first = run({"update"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(readAll(a.CertPath), leafA.certPem);
  EXPECT_EQ(readAll(a.KeyPath), leafA.keyPem);
  EXPECT_EQ(readAll(b.CertPath), leafB.certPem);
  EXPECT_EQ(readAll(b.KeyPath), leafB.keyPem);
  EXPECT_EQ(reloads().size(), 1u);
  for (const char* d : {"a.test", "b.test"})
    EXPECT_THAT(first.output, HasSubstr(std::string("域名 ") + d +
                                        " 的证书文件缺失或与记录不一致，按记录重新写入\n"));
  EXPECT_THAT(first.output, ::testing::EndsWith("更新证书完成\n"));

  std::vector<ino_t> files;
  for (const auto& p : {a.CertPath, a.KeyPath, b.CertPath, b.KeyPath}) files.push_back(inodeOf(p));
  auto second = run({"update"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, ::testing::EndsWith("本次没有需要更新的证书\n"));
  EXPECT_THAT(second.output, Not(HasSubstr("按记录重新写入")));
  EXPECT_EQ(reloads().size(), 1u);
  std::vector<ino_t> after;
  for (const auto& p : {a.CertPath, a.KeyPath, b.CertPath, b.KeyPath}) after.push_back(inodeOf(p));
  EXPECT_EQ(after, files);
}

// What openssl reads of a file: "x509" its certificate, "pkey" its key.
ProgramRun opensslReads(const std::string& what, const std::string& file, const std::string& dir) {
  std::string out = file + "." + what + ".out";
  ChildProcess child({"/usr/bin/openssl", what, "-in", file}, {"PATH=/usr/bin:/bin"}, dir, out);
  auto status = child.wait(std::chrono::seconds(30));
  return {status.value_or(-1), readAll(out)};
}

// nginx takes a certificate and its key from one file: a record whose two
// paths name that file (spelled alike or not) gets one file holding the
// certificate followed by the key, private, whether the file was missing,
// held an older pair or only the key an earlier writer left.
TEST_F(BinaryTest, UpdateWritesACertificateAndKeyThatShareAPathAsOneFile) {
  auto older = makeLeaf({"old.test"});
  struct Case {
    std::string domain;
    int64_t days;                        // until the record expires
    std::optional<std::string> onDisk;   // what the file holds first
    std::string keyPath;                 // empty: the certificate's path
  };
  const std::vector<Case> cases = {
      {"missing.test", 60, std::nullopt, ""},
      {"old.test", 2, older.certPem + older.keyPem, ""},
      {"keyonly.test", 60, older.keyPem, ""},
      {"spelled.test", 60, older.certPem + older.keyPem, path("files/../files/spelled.test.pem")},
  };
  std::filesystem::create_directories(path("files"));
  std::map<std::string, korvane::testing::TestCert> pairs;
  for (const auto& c : cases) {
    const std::string file = path("files/" + c.domain + ".pem");
    if (c.onDisk) korvane::testing::writeAll(file, *c.onDisk);
    seedAt(c.domain, file, c.keyPath.empty() ? file : c.keyPath);
    auto stored = makeLeaf({c.domain});
    db::Certificate r = *db::GetCertificateWrapper(c.domain);
    r.ExpireTime = platform::unixNow() + c.days * kDay;
    r.PublicKey = stored.certPem;
    r.PrivateKey = stored.keyPem;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
    // A due record gets the server's newer pair, the others their own.
    pairs.emplace(c.domain, c.days < 10 ? serve(c.domain) : std::move(stored));
  }

  auto first = run({"update"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(reloads().size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::string file = path("files/" + c.domain + ".pem");
    const auto& pair = pairs.at(c.domain);
    EXPECT_EQ(readAll(file), pair.certPem + pair.keyPem);
    EXPECT_EQ(modeOf(file), 0600u);
    auto x509 = opensslReads("x509", file, dir_.path());
    EXPECT_EQ(x509.status, 0) << x509.output;
    EXPECT_EQ(x509.output, pair.certPem);
    auto pkey = opensslReads("pkey", file, dir_.path());
    EXPECT_EQ(pkey.status, 0) << pkey.output;
    EXPECT_EQ(pkey.output, pair.keyPem);
  }

  auto second = run({"update"});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_THAT(second.output, ::testing::EndsWith("本次没有需要更新的证书\n"));
  EXPECT_EQ(reloads().size(), 1u);
}

// A certificate on disk stays in place of the record's only when it is a
// newer pair for the record's name (a wildcard counts): a distribution's
// ten-year certificate for another name, or a newer one beside a key that
// is not its own, gives way to the record's pair.
TEST_F(BinaryTest, UpdateKeepsOnlyANewerPairOfTheRecordsNameOnDisk) {
  using korvane::testing::makeCert;
  auto years = [](int n) { return std::chrono::seconds(std::chrono::hours(24 * 365 * n)); };
  auto localhost = makeCert({.commonName = "localhost", .notAfterOffset = years(10)});
  auto own = makeCert({.commonName = "own.test", .dnsNames = {"own.test"},
                       .notAfterOffset = years(1)});
  auto wildcard = makeCert({.commonName = "*.wild.test", .dnsNames = {"*.wild.test"},
                            .notAfterOffset = years(1)});
  auto one = makeCert({.commonName = "one.test", .dnsNames = {"one.test"},
                       .notAfterOffset = years(1)});
  struct Case {
    std::string domain;
    std::string cert, key;  // on disk
    bool stays;
    bool oneFile = false;
  };
  const std::vector<Case> cases = {
      {"imported.test", localhost.certPem, localhost.keyPem, false},
      {"own.test", own.certPem, own.keyPem, true},
      {"www.wild.test", wildcard.certPem, wildcard.keyPem, true},
      {"strangekey.test", makeCert({.commonName = "strangekey.test",
                                    .dnsNames = {"strangekey.test"},
                                    .notAfterOffset = years(1)}).certPem,
       own.keyPem, false},
      {"one.test", one.certPem + one.keyPem, "", true, true},
  };
  std::filesystem::create_directories(path("files"));
  std::map<std::string, korvane::testing::TestCert> stored;
  for (const auto& c : cases) {
    const std::string cert = path("files/" + c.domain + ".crt");
    const std::string key = c.oneFile ? cert : path("files/" + c.domain + ".key");
    korvane::testing::writeAll(cert, c.cert);
    if (!c.oneFile) korvane::testing::writeAll(key, c.key);
    seedAt(c.domain, cert, key, 60);
    db::Certificate r = *db::GetCertificateWrapper(c.domain);
    auto pair = makeLeaf({c.domain});
    r.PublicKey = pair.certPem;
    r.PrivateKey = pair.keyPem;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
    stored.emplace(c.domain, std::move(pair));
  }

  auto r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(reloads().size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const std::string cert = path("files/" + c.domain + ".crt");
    if (c.stays) {
      EXPECT_EQ(readAll(cert), c.cert);
      if (!c.oneFile) EXPECT_EQ(readAll(path("files/" + c.domain + ".key")), c.key);
      EXPECT_THAT(r.output, HasSubstr("域名 " + c.domain + " 的证书未过期，跳过更新\n"));
    } else {
      EXPECT_EQ(readAll(cert), stored.at(c.domain).certPem);
      EXPECT_EQ(readAll(path("files/" + c.domain + ".key")), stored.at(c.domain).keyPem);
    }
  }
}

// A stored certificate that no longer parses is never written over what the
// files hold: the record fails, is counted, and the others are written.
TEST_F(BinaryTest, UpdateNeverWritesAStoredCertificateThatCannotBeParsed) {
  auto older = makeLeaf({"broken.test"});
  auto broken = seedAt("broken.test", path("files/broken.crt"), path("files/broken.key"), 60);
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(broken.CertPath, older.certPem);
  korvane::testing::writeAll(broken.KeyPath, older.keyPem);
  broken = *db::GetCertificateWrapper("broken.test");
  broken.PublicKey = "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAKAA\n-----END CERTIFICATE-----\n";
  broken.PrivateKey = makeLeaf({"broken.test"}).keyPem;
  ASSERT_TRUE(db::UpdateCertificateInDBWrapper(broken));
  auto fine = seed("fine.test", 1);
  auto leaf = serve("fine.test");

  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("更新域名 broken.test 的公钥文件失败: 证书无法解析，拒绝写入: "));
  EXPECT_THAT(r.output, ::testing::EndsWith("1 个域名更新失败 (共 2 个)\n"));
  EXPECT_EQ(readAll(broken.CertPath), older.certPem);
  EXPECT_EQ(readAll(broken.KeyPath), older.keyPem);
  EXPECT_EQ(readAll(fine.CertPath), leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);
}

// What the server sends is checked as a pair found on disk is: a key that is
// not the certificate's, a certificate for another name or one already
// expired never replaces a working pair. Each such record fails and is
// counted; its files and its stored record stay as they were, and nothing
// is reloaded for it. A good pair beside them is written with one reload.
TEST_F(BinaryTest, UpdateNeverWritesAFetchedPairThatCannotServe) {
  struct Case {
    std::string domain, cert, key, reason;
  };
  auto elsewhere = makeLeaf({"elsewhere.test"});
  auto expired = korvane::testing::makeCert({.commonName = "expired.test",
                                             .dnsNames = {"expired.test"},
                                             .notBeforeOffset = std::chrono::hours(-48),
                                             .notAfterOffset = std::chrono::hours(-1)});
  const std::vector<Case> cases = {
      {"mismatch.test", makeLeaf({"mismatch.test"}).certPem, makeLeaf({"mismatch.test"}).keyPem,
       "private key does not match public key"},
      {"other.test", elsewhere.certPem, elsewhere.keyPem,
       "x509: certificate is not valid for other.test"},
      {"expired.test", expired.certPem, expired.keyPem, "certificate is outside its validity period"},
  };
  std::filesystem::create_directories(path("files"));
  std::map<std::string, db::Certificate> before;
  for (const auto& c : cases) {
    auto working = makeLeaf({c.domain});
    db::Certificate r = seed(c.domain, 1);
    r = *db::GetCertificateWrapper(c.domain);
    r.PublicKey = working.certPem;
    r.PrivateKey = working.keyPem;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
    korvane::testing::writeAll(r.CertPath, working.certPem);
    korvane::testing::writeAll(r.KeyPath, working.keyPem);
    mirvo_->addCertificate(c.domain, ServedCertificate{c.cert, "", c.key, 0});
    before.emplace(c.domain, r);
  }
  auto unchanged = [&](const std::string& when) {
    for (const auto& [domain, r] : before) {
      SCOPED_TRACE(when + " " + domain);
      EXPECT_EQ(readAll(r.CertPath), r.PublicKey);
      EXPECT_EQ(readAll(r.KeyPath), r.PrivateKey);
      EXPECT_EQ(*db::GetCertificateWrapper(domain), r);
    }
  };

  auto refused = run({"update"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  for (const auto& c : cases)
    EXPECT_THAT(refused.output, HasSubstr("域名 " + c.domain + " 获取的证书未通过检查，保留原证书: "))
        << c.domain;
  for (const auto& c : cases) EXPECT_THAT(refused.output, HasSubstr(c.reason + "\n")) << c.domain;
  EXPECT_THAT(refused.output, Not(HasSubstr("证书文件已更新")));
  EXPECT_THAT(refused.output, ::testing::EndsWith("\n3 个域名更新失败 (共 3 个)\n"));
  EXPECT_TRUE(reloads().empty());
  unchanged("first run");

  auto good = seed("good.test", 1);
  auto leaf = serve("good.test");
  auto mixed = run({"update"});
  EXPECT_EQ(mixed.status, 1) << mixed.output;
  EXPECT_EQ(readAll(good.CertPath), leaf.certPem);
  EXPECT_EQ(readAll(good.KeyPath), leaf.keyPem);
  EXPECT_EQ(db::GetCertificateWrapper("good.test")->PublicKey, leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_THAT(mixed.output, ::testing::EndsWith("\n3 个域名更新失败 (共 4 个)\n"));
  unchanged("second run");
}

// Two records whose paths land in one file (the same two files, one file
// for certificate and key, one record's certificate file another's key
// file, one record's single file another's certificate file) with different
// pairs: no run writes that file, each record fails naming the file and the
// other record, and nothing is reloaded, run after run.
TEST_F(BinaryTest, RecordsThatShareAFileWithDifferentPairsLeaveItAlone) {
  struct Case {
    const char* name;
    std::string aCert, aKey, bCert, bKey;  // relative to files/
    std::string shared;                    // the first file the two share
  };
  const std::vector<Case> cases = {
      {"two files", "s0.crt", "s0.key", "s0.crt", "s0.key", "s0.crt"},
      {"one file", "s1.pem", "s1.pem", "s1.pem", "s1.pem", "s1.pem"},
      {"certificate as key", "s2.pem", "a2.key", "b2.crt", "s2.pem", "s2.pem"},
      {"one file as certificate", "s3.pem", "s3.pem", "s3.pem", "b3.key", "s3.pem"},
  };
  std::filesystem::create_directories(path("files"));
  std::vector<std::string> files;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string a = "a" + std::to_string(i) + ".test", b = "b" + std::to_string(i) + ".test";
    for (const auto& [domain, cert, key] :
         {std::tuple{a, c.aCert, c.aKey}, std::tuple{b, c.bCert, c.bKey}}) {
      db::Certificate r = seedAt(domain, path("files/" + cert), path("files/" + key));
      r = *db::GetCertificateWrapper(domain);
      auto held = makeLeaf({domain});
      r.PublicKey = held.certPem;
      r.PrivateKey = held.keyPem;
      ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
      serve(domain);
      for (const auto& f : {r.CertPath, r.KeyPath})
        if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    }
    // The shared file holds what the first record of the two left there.
    auto first = *db::GetCertificateWrapper(a);
    if (c.aCert == c.aKey) {
      korvane::testing::writeAll(first.CertPath, first.PublicKey + first.PrivateKey);
    } else {
      korvane::testing::writeAll(first.CertPath, first.PublicKey);
      korvane::testing::writeAll(first.KeyPath, first.PrivateKey);
    }
  }
  std::map<std::string, std::optional<std::string>> onDisk;
  for (const auto& f : files)
    onDisk[f] = std::filesystem::exists(f) ? std::optional(readAll(f)) : std::nullopt;

  for (int n = 0; n < 3; ++n) {
    auto r = run({"update"});
    SCOPED_TRACE("run " + std::to_string(n));
    EXPECT_EQ(r.status, 1) << r.output;
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const std::string a = "a" + std::to_string(i) + ".test", b = "b" + std::to_string(i) + ".test";
      auto refusal = [&](const std::string& self, const std::string& other) {
        return "域名 " + self + " 的证书文件未写入: 与域名 " + other + " 的记录 (ID " +
               std::to_string(db::GetCertificateWrapper(other)->ID) + ") 共用文件 " +
               path("files/" + c.shared) + "，两者的证书不同\n";
      };
      EXPECT_THAT(r.output, HasSubstr(refusal(a, b))) << c.name;
      EXPECT_THAT(r.output, HasSubstr(refusal(b, a))) << c.name;
    }
    EXPECT_THAT(r.output, ::testing::EndsWith("\n8 个域名更新失败 (共 8 个)\n"));
    EXPECT_TRUE(reloads().empty());
    for (const auto& [f, content] : onDisk) {
      EXPECT_EQ(std::filesystem::exists(f), content.has_value()) << f;
      if (content) {
        EXPECT_EQ(readAll(f), *content) << f;
      }
    }
  }
}

// Records that share their files and hold one pair are no conflict: they
// stay quiet while nothing is due, and one certificate the server issues
// for both names is written for both with one reload.
TEST_F(BinaryTest, RecordsThatShareAFileWithOnePairStayQuiet) {
  std::filesystem::create_directories(path("files"));
  auto held = makeLeaf({"a.test", "b.test"});
  for (const char* d : {"a.test", "b.test"}) {
    db::Certificate r = seedAt(d, path("files/site.pem"), path("files/site.pem"), 60);
    r = *db::GetCertificateWrapper(d);
    r.PublicKey = held.certPem;
    r.PrivateKey = held.keyPem;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
  }
  korvane::testing::writeAll(path("files/site.pem"), held.certPem + held.keyPem);

  auto quiet = run({"update"});
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_THAT(quiet.output, ::testing::EndsWith("本次没有需要更新的证书\n"));

  auto next = makeLeaf({"a.test", "b.test"});
  for (const char* d : {"a.test", "b.test"}) {
    db::Certificate r = *db::GetCertificateWrapper(d);
    r.ExpireTime = platform::unixNow() + kDay;
    ASSERT_TRUE(db::UpdateCertificateInDBWrapper(r));
    mirvo_->addCertificate(d, ServedCertificate{next.certPem, "", next.keyPem, 0});
  }
  auto renewed = run({"update"});
  EXPECT_EQ(renewed.status, 0) << renewed.output;
  EXPECT_THAT(renewed.output, Not(HasSubstr("共用文件")));
  EXPECT_EQ(readAll(path("files/site.pem")), next.certPem + next.keyPem);
  for (const char* d : {"a.test", "b.test"})
    EXPECT_EQ(db::GetCertificateWrapper(d)->PublicKey, next.certPem) << d;
  EXPECT_EQ(reloads().size(), 1u);

  auto after = run({"update"});
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_THAT(after.output, ::testing::EndsWith("本次没有需要更新的证书\n"));
  EXPECT_EQ(reloads().size(), 1u);
}

// A scheduled run's owner reads the last line and the status: due records
// whose fetch failed make both say so; a placeholder still waiting does not
// count.
TEST_F(BinaryTest, UpdateWithEveryFetchFailingEndsWithTheirCount) {
  ASSERT_TRUE(config::SetConfig("third.mirvo", "api_url",
                                "http://127.0.0.1:" + std::to_string(korvane::testing::freeLoopbackPort())));
  seed("a.test", 1);
  seed("b.test", 2);
  seedAt("wait.test", path("files/wait.crt"), path("files/wait.key"), 1, "placeholder");
  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("获取域名 a.test 的证书信息失败: "));
  EXPECT_THAT(r.output, HasSubstr("获取域名 b.test 的证书信息失败: "));
  EXPECT_THAT(r.output, HasSubstr("域名 wait.test 仍在等待流水线签发证书,跳过本次更新\n"));
  EXPECT_THAT(r.output, ::testing::EndsWith("\n2 个域名更新失败 (共 3 个)\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("本次没有需要更新的证书")));
  EXPECT_TRUE(reloads().empty());
}

// No record holds up the others: not one whose nginx section deploys it and
// whose certificate the server has not issued, not one whose file is no
// certificate, not one whose enabled nginx section lacks its prefix. The
// due record after them is written and reloaded, and the run ends with
// their count.
TEST_F(BinaryTest, ARecordThatCannotBeRenewedHoldsUpNoOther) {
  std::filesystem::create_directories(path("nginx/prefix"));
  korvane::testing::writeAll(path("nginx/nginx.conf"), "events {}\n");
  auto section = [&](const std::string& domain, const std::string& prefix) {
    const std::string name = "nginx:" + domain;
    ASSERT_TRUE(config::SetConfig(name, "enabled", "true"));
    ASSERT_TRUE(config::SetConfig(name, "binary", RELOAD_RECORDER));
    ASSERT_TRUE(config::SetConfig(name, "config", path("nginx/nginx.conf")));
    ASSERT_TRUE(config::SetConfig(name, "prefix", prefix));
    ASSERT_TRUE(config::SetConfig(name, "verify_address", "127.0.0.1:443"));
  };
  seed("unissued.test", 1);
  section("unissued.test", path("nginx/prefix"));
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  auto notCert = seedAt("passwd.test", path("etc/passwd"), path("etc/shadow"));
  std::filesystem::create_directories(path("etc"));
  korvane::testing::writeAll(notCert.CertPath, passwd);
  serve("passwd.test");
  seed("noprefix.test", 1);
  section("noprefix.test", "");
  auto due = seed("due.test", 1);
  auto leaf = serve("due.test");

  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(readAll(due.CertPath), leaf.certPem);
  EXPECT_EQ(readAll(due.KeyPath), leaf.keyPem);
  EXPECT_EQ(db::GetCertificateWrapper("due.test")->PublicKey, leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_EQ(readAll(notCert.CertPath), passwd);
  EXPECT_THAT(r.output, HasSubstr("[ERROR] 域名 unissued.test: fetch: API返回错误: certificate not found"));
  EXPECT_THAT(r.output, HasSubstr("更新域名 passwd.test 的公钥文件失败: "));
  EXPECT_THAT(r.output, HasSubstr("[ERROR] 域名 noprefix.test: Windows Nginx requires --nginx-prefix"));
  EXPECT_THAT(r.output, HasSubstr("执行重载命令成功"));
  EXPECT_THAT(r.output, ::testing::EndsWith("\n3 个域名更新失败 (共 4 个)\n"));
}

// A reload that failed is owed: the next run reloads though it writes
// nothing, and says why; the run after that has nothing to do.
TEST_F(BinaryTest, AFailedReloadIsRunAgainByTheNextUpdateOnce) {
  auto a = seed("a.test", 1);
  auto leaf = serve("a.test");
  auto failed = run({"update"}, {}, {"RELOAD_EXIT=1"});
  EXPECT_EQ(failed.status, 1) << failed.output;
  EXPECT_EQ(readAll(a.CertPath), leaf.certPem);
  EXPECT_EQ(reloads().size(), 1u);
  EXPECT_EQ(modeOf(owedFile()), 0600u);

  auto owed = run({"update"});
  EXPECT_EQ(owed.status, 0) << owed.output;
  EXPECT_THAT(owed.output, ::testing::ContainsRegex(
                               "\n自 [0-9-]+ [0-9:]+ 起证书文件写入后尚未重载成功，现在执行重载命令\n"));
  EXPECT_THAT(owed.output, Not(HasSubstr("证书文件已更新")));
  EXPECT_THAT(owed.output, Not(HasSubstr("本次没有需要更新的证书")));
  EXPECT_THAT(owed.output, ::testing::EndsWith("更新证书完成\n"));
  EXPECT_EQ(reloads().size(), 2u);

  auto quiet = run({"update"});
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_THAT(quiet.output, ::testing::EndsWith("本次没有需要更新的证书\n"));
  EXPECT_EQ(reloads().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(owedFile()));
}

// With no reload command the files stay owed: every run says so and fails
// until a command is set and goes through.
TEST_F(BinaryTest, WithoutAReloadCommandTheReloadStaysOwed) {
  auto a = seed("a.test", 1);
  serve("a.test");
  setReload("");
  for (int i = 0; i < 2; ++i) {
    auto r = run({"update"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, ::testing::EndsWith("重载命令为空\n"));
  }
  setReload(std::string(RELOAD_RECORDER) + " -s reload");
  auto mended = run({"update"});
  EXPECT_EQ(mended.status, 0) << mended.output;
  EXPECT_THAT(mended.output, HasSubstr("尚未重载成功，现在执行重载命令\n"));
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
  auto served = tx::verifyServedCertificate(nginx.verifyAddress(), "site.test",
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

// Local time of the machine is used; the fake clock starts ten seconds
// before 04:00 of the test's zone.
TEST_F(BinaryTest, CronRunsTheJobAtFourAndRefusesASecondJob) {
  if (!std::filesystem::exists("/usr/bin/faketime")) GTEST_SKIP() << "faketime is not installed";
  auto a = seed("a.test", 1);
  // Valid at the fake clock's time too: a pair not yet valid is never written.
  auto leaf = korvane::testing::makeCert({.commonName = "a.test",
                                          .dnsNames = {"a.test"},
                                          .notBeforeOffset = std::chrono::hours(-24 * 3650)});
  mirvo_->addCertificate("a.test", ServedCertificate{leaf.certPem, "", leaf.keyPem, 0});

  std::string out = path("cron.out");
  ChildProcess job({"/usr/bin/faketime", "2026-12-17 03:59:50", KORVANE_BIN, "cron", "--force"},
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
  EXPECT_EQ(refused.output, "证书更新任务已存在，无需重复添加\n当前任务PID: " + *pid +
                                "\n如该任务已不在运行，可用 cron --force 重新添加并覆盖记录的任务\n");
  job.signalGroup(SIGKILL);  // faketime waits for the job it started
  job.wait(std::chrono::seconds(10));
}

uid_t ownerOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

constexpr uid_t kNobody = 65534;

// A replaced key is private whatever the old file allowed, a replaced
// certificate keeps its permission bits but never a set-id bit, and a new
// key belongs to the agent.
TEST_F(BinaryTest, UpdateKeepsNoSetIdBitAndNoOpenKeyMode) {
  auto a = seed("a.test", 1);
  auto fresh = seed("fresh.test", 1);
  auto old = makeLeaf({"a.test"});
  std::filesystem::create_directories(path("files"));
  korvane::testing::writeAll(a.CertPath, old.certPem);
  ::chmod(a.CertPath.c_str(), 06755);
  korvane::testing::writeAll(a.KeyPath, old.keyPem);
  ASSERT_EQ(::chown(a.KeyPath.c_str(), kNobody, kNobody), 0);
  ::chmod(a.KeyPath.c_str(), 06644);
  auto leafA = serve("a.test");
  serve("fresh.test");

  auto r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readAll(a.CertPath), leafA.certPem);
  EXPECT_EQ(modeOf(a.CertPath), 0755u);
  EXPECT_EQ(readAll(a.KeyPath), leafA.keyPem);
  EXPECT_EQ(modeOf(a.KeyPath), 0600u);
  EXPECT_EQ(ownerOf(a.KeyPath), kNobody);  // the service account still reads its key
  EXPECT_EQ(modeOf(fresh.CertPath), 0644u);
  EXPECT_EQ(modeOf(fresh.KeyPath), 0600u);
  EXPECT_EQ(ownerOf(fresh.KeyPath), ::geteuid());
}

// A "live" folder of links into versioned files: the links stay and their
// files take the new pair.
TEST_F(BinaryTest, UpdateWritesThroughLinksToTrustedFiles) {
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  const std::string archive = trusted.path() + "/archive", live = trusted.path() + "/live";
  std::filesystem::create_directories(archive);
  std::filesystem::create_directories(live);
  auto old = makeLeaf({"a.test"});
  korvane::testing::writeAll(archive + "/cert1.pem", old.certPem);
  ::chmod((archive + "/cert1.pem").c_str(), 0644);
  korvane::testing::writeAll(archive + "/privkey1.pem", old.keyPem);
  ::chmod((archive + "/privkey1.pem").c_str(), 0640);
  std::filesystem::create_symlink("../archive/cert1.pem", live + "/cert.pem");
  std::filesystem::create_symlink("../archive/privkey1.pem", live + "/privkey.pem");
  seedAt("a.test", live + "/cert.pem", live + "/privkey.pem");
  auto leaf = serve("a.test");

  auto r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::is_symlink(live + "/cert.pem"));
  EXPECT_TRUE(std::filesystem::is_symlink(live + "/privkey.pem"));
  EXPECT_EQ(readAll(archive + "/cert1.pem"), leaf.certPem);
  EXPECT_EQ(readAll(archive + "/privkey1.pem"), leaf.keyPem);
  EXPECT_EQ(modeOf(archive + "/cert1.pem"), 0644u);
  EXPECT_EQ(modeOf(archive + "/privkey1.pem"), 0600u);
}

// A link whose file another account could change, or that leads to no
// regular file, is never written through: that file stays as it was.
TEST_F(BinaryTest, UpdateRefusesLinksToFilesItCannotTrust) {
  korvane::testing::TrustedTempDir trusted;
  if (trusted.path().empty()) GTEST_SKIP() << "no folder only root can change";
  auto old = makeLeaf({"a.test"});
  struct Case {
    const char* name;
    std::string target;  // what the key link leads to
    uid_t owner = 0;
    unsigned mode = 0600;
    bool folder = false;
  };
  // Without the sticky bit (the shared temporary folder above has one).
  std::filesystem::create_directories(path("open"));
  ::chmod(path("open").c_str(), 0777);
  const std::vector<Case> cases = {
      {"a file in a folder everyone may write to", path("open/victim.key"), 0, 0600},
      {"another account's file", trusted.path() + "/victim.key", kNobody, 0666},
      {"a file others may write", trusted.path() + "/open.key", 0, 0666},
      {"a folder", trusted.path() + "/folder", 0, 0755, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string domain = "d" + std::to_string(n++) + ".test";
    if (c.folder) {
      std::filesystem::create_directories(c.target);
    } else {
      korvane::testing::writeAll(c.target, old.keyPem);
      ASSERT_EQ(::chown(c.target.c_str(), c.owner, c.owner), 0);
    }
    ::chmod(c.target.c_str(), c.mode);
    const std::string link = path(domain + ".key");
    std::filesystem::create_symlink(c.target, link);
    auto record = seedAt(domain, path(domain + ".crt"), link);
    serve(domain);

    auto r = run({"update"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("更新域名 " + domain + " 的私钥文件失败: ")) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(record.CertPath)) << c.name;
    // Nothing was written, so nothing is owed a reload.
    EXPECT_FALSE(std::filesystem::exists(owedFile())) << c.name;
    EXPECT_TRUE(reloads().empty()) << c.name;
    EXPECT_EQ(modeOf(c.target), c.mode) << c.name;
    if (!c.folder) {
      EXPECT_EQ(readAll(c.target), old.keyPem) << c.name;
      EXPECT_EQ(ownerOf(c.target), c.owner) << c.name;
    }
    // The record stays due (its files were never written): drop it so the
    // next case's run fails for its own record alone.
    auto stored = db::GetCertificateWrapper(domain);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(stored->ID));
  }
}

// An imported configuration may name any file as certificate or key: only
// an empty file, a missing one or one that already holds a certificate (a
// key) is replaced.
TEST_F(BinaryTest, UpdateNeverWritesOverAFileThatIsNoCertificateOrKey) {
  auto old = makeLeaf({"a.test"});
  const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  const std::string shadow = "root:$6$salt$hash:19000:0:99999:7:::\n";
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const std::vector<Case> cases = {
      {"certificate", passwd, old.keyPem, " 的公钥文件失败: "},
      {"key", old.certPem, shadow, " 的私钥文件失败: "},
      {"key where the certificate belongs", old.keyPem, old.keyPem, " 的公钥文件失败: "},
  };
  std::filesystem::create_directories(path("etc"));
  int n = 0;
  for (const auto& c : cases) {
    const std::string domain = "d" + std::to_string(n++) + ".test";
    auto record = seedAt(domain, path("etc/" + domain + "-passwd"), path("etc/" + domain + "-shadow"));
    korvane::testing::writeAll(record.CertPath, c.cert);
    korvane::testing::writeAll(record.KeyPath, c.key);
    serve(domain);

    auto r = run({"update"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("更新域名 " + domain + c.error)) << c.name;
    EXPECT_THAT(r.output, HasSubstr("拒绝覆盖")) << c.name;
    EXPECT_EQ(readAll(record.CertPath), c.cert) << c.name;
    EXPECT_EQ(readAll(record.KeyPath), c.key) << c.name;
    // Nothing was written, so nothing is owed a reload.
    EXPECT_FALSE(std::filesystem::exists(owedFile())) << c.name;
    EXPECT_TRUE(reloads().empty()) << c.name;
    // The record stays due (its files were never written): drop it so the
    // next case's run fails for its own record alone.
    auto stored = db::GetCertificateWrapper(domain);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(stored->ID));
  }

  // Empty files and missing ones are written.
  auto record = seedAt("e.test", path("etc/e.crt"), path("etc/e.key"));
  korvane::testing::writeAll(record.CertPath, "\n");
  auto leaf = serve("e.test");
  auto r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readAll(record.KeyPath), leaf.keyPem);
}

// A key block in the server's crt or ic, or in a West archive's certificate
// entry, would be published in the world-readable certificate file.
TEST_F(BinaryTest, UpdateRefusesKeyBlocksInTheCertificateTexts) {
  auto crt = seedAt("crt.test", path("files/crt.crt"), path("files/crt.key"));
  auto ic = seedAt("ic.test", path("files/ic.crt"), path("files/ic.key"));
  auto west = seedAt("west.test", path("files/west.crt"), path("files/west.key"), 1, "west");
  auto leaf = makeLeaf({"crt.test", "ic.test", "west.test"});
  mirvo_->addCertificate("crt.test", ServedCertificate{leaf.certPem + leaf.keyPem, "", leaf.keyPem, 0});
  mirvo_->addCertificate("ic.test", ServedCertificate{leaf.certPem, leaf.keyPem, leaf.keyPem, 0});
  west_->addArchive("west.test", korvane::testing::makeZip({{"west.crt", leaf.certPem + leaf.keyPem},
                                                            {"west.key", leaf.keyPem}}));

  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::EndsWith("3 个域名更新失败 (共 3 个)\n"));
  for (const auto& record : {crt, ic, west}) {
    EXPECT_THAT(r.output, HasSubstr("获取域名 " + record.Domain + " 的证书信息失败: "));
    EXPECT_FALSE(std::filesystem::exists(record.CertPath)) << record.Domain;
    EXPECT_EQ(db::GetCertificateWrapper(record.Domain)->PublicKey, "OLD") << record.Domain;
  }
}

// The West request's address carries its signature token and the account:
// a failed exchange shows the address without either.
TEST_F(BinaryTest, AFailedWestRequestIsShownWithoutItsTokenOrAccount) {
  ASSERT_TRUE(config::SetConfig("third.west", "base_url", "http://127.0.0.1:9/newapi/ssl"));
  seedAt("west.test", path("files/west.crt"), path("files/west.key"), 1, "west");
  auto r = run({"update"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("获取域名 west.test 的证书信息失败: 请求失败: "));
  EXPECT_THAT(r.output, HasSubstr("token=***&username=***"));
  EXPECT_THAT(r.output, Not(::testing::ContainsRegex("token=[0-9a-f]{32}")));
  EXPECT_THAT(r.output, Not(HasSubstr(testing::kWestUser)));
}

// Ctrl+C (or a termination) ends the job with "cron_pid" cleared, so the
// next "cron" starts; a value another job wrote meanwhile stays.
TEST_F(BinaryTest, AJobEndedBySignalClearsItsPidAndOnlyItsOwn) {
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool overwritten : {false, true}) {
      ASSERT_TRUE(config::SetConfig("", "cron_pid", ""));
      std::string out = path("cron-" + std::to_string(sig) + ".out");
      ChildProcess job({KORVANE_BIN, "cron"}, environment(), dir_.path(), out);
      ASSERT_TRUE(job.started());
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (config::GetConfig("", "cron_pid").value_or("").empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto pid = config::GetConfig("", "cron_pid").value_or("");
      ASSERT_FALSE(pid.empty()) << readAll(out);
      if (overwritten) ASSERT_TRUE(config::SetConfig("", "cron_pid", "999999"));
      job.signal(sig);
      EXPECT_EQ(job.wait(std::chrono::seconds(30)), 0) << readAll(out);
      EXPECT_EQ(config::GetConfig("", "cron_pid").value_or("?"), overwritten ? "999999" : "")
          << sig << " " << readAll(out);
    }
  }
}


// A run notes the reload its files are owed once, not once per record: with
// the reload failing, the debt's first note is its latest.
TEST_F(BinaryTest, ARunNotesTheReloadItsFilesAreOwedOnce) {
  for (int i = 0; i < 20; ++i) {
    const std::string domain = "d" + std::to_string(i) + ".test";
    seed(domain, 1);
    serve(domain);
  }
  auto r = run({"update"}, {}, {"RELOAD_EXIT=1"});
  EXPECT_EQ(r.status, 1) << r.output;
  auto owed = nlohmann::json::parse(readAll(owedFile()), nullptr, false);
  ASSERT_TRUE(owed.is_object()) << readAll(owedFile());
  EXPECT_EQ(owed.value("since", "?"), owed.value("last", "!"));
}

// The pid file of a reload that hangs ("<reload> <helper>"), and the
// processes it names killed at the end should the test fail to end them.
class HungReload {
 public:
  explicit HungReload(std::string pidFile) : file_(std::move(pidFile)) {}
  ~HungReload() {
    for (pid_t p : pids())
      if (alive(p)) ::kill(p, SIGKILL);
  }
  HungReload(const HungReload&) = delete;
  HungReload& operator=(const HungReload&) = delete;

  const std::string& file() const { return file_; }
  std::vector<pid_t> pids() const {
    std::istringstream in(readAll(file_));
    std::vector<pid_t> out;
    for (int p = 0; in >> p;) out.push_back(p);
    return out;
  }
  bool started() const { return pids().size() == 2; }
  bool anyAlive() const {
    auto p = pids();
    return std::ranges::any_of(p, alive);
  }

  // Running, not a zombie left for its new parent to reap.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
  }

 private:
  std::string file_;
};

// libfaketime for the program alone (no wrapper process between the test and
// the program, so a signal reaches the program): start at two seconds before
// tomorrow's 04:00 in the zone given, when today's certificates are valid.
std::optional<std::vector<std::string>> cronClockEnv() {
  const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(lib)) return std::nullopt;
  const std::time_t tomorrow = std::time(nullptr) + 86400;
  std::tm utc{};
  ::gmtime_r(&tomorrow, &utc);
  char day[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return std::vector<std::string>{std::string("LD_PRELOAD=") + lib,
                                  std::string("FAKETIME=@") + day + " 03:59:58",
                                  "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=Europe/Berlin"};
}

// A cron job stopped while its run waits, for a slow server or for a reload
// command that hangs, ends within seconds: the run ends after the record in
// hand and ends the reload with its process group, "cron_pid" is cleared,
// and what was written stays owed its reload.
TEST_F(BinaryTest, AStoppedCronJobEndsItsRunAfterTheRecordInHand) {
  auto clock = cronClockEnv();
  if (!clock) GTEST_SKIP() << "libfaketime is not installed";
  for (bool slowServer : {true, false}) {
    SCOPED_TRACE(slowServer ? "slow server" : "hung reload");
    const std::string tag = slowServer ? "slow" : "hung";
    std::filesystem::remove(owedFile());
    std::filesystem::remove(path("cron.log"));
    ASSERT_TRUE(config::SetConfig("", "cron_pid", ""));
    auto first = seed(tag + "-a.test", 1);
    auto second = seed(tag + "-b.test", 1);
    auto leaf = serve(first.Domain);
    serve(second.Domain);
    HungReload reload(path(tag + ".pids"));
    std::vector<std::string> env = *clock;
    if (slowServer) {
      // The first record is answered at once, the second late.
      mirvo_->script(korvane::testing::kCertGetPath, {}, 1);
      mirvo_->delay(korvane::testing::kCertGetPath, std::chrono::seconds(90));
    } else {
      env.push_back("RELOAD_HANG=" + reload.file());
    }
    const size_t asked = mirvo_->requests(korvane::testing::kCertGetPath).size();

    std::string out = path("cron-" + tag + ".out");
    ChildProcess job({KORVANE_BIN, "cron", "--force"}, environment(env), dir_.path(), out);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(korvane::testing::waitUntil(
        [&] {
          return slowServer ? mirvo_->requests(korvane::testing::kCertGetPath).size() == asked + 2
                            : reload.started();
        },
        std::chrono::seconds(60)))
        << readAll(out) << readAll(path("cron.log"));
    job.signal(SIGTERM);
    // Far below the server's delay and the reload's limit.
    EXPECT_EQ(job.wait(std::chrono::seconds(15)), 0) << readAll(out) << readAll(path("cron.log"));
    EXPECT_EQ(config::GetConfig("", "cron_pid").value_or("?"), "") << readAll(out);
    EXPECT_THAT(readAll(out), HasSubstr("任务已停止，已清除任务记录 (cron_pid)"));
    const std::string log = readAll(path("cron.log"));
    EXPECT_THAT(log, HasSubstr("收到停止信号，本次更新已提前结束"));
    EXPECT_EQ(readAll(first.CertPath), leaf.certPem);
    EXPECT_EQ(db::GetCertificateWrapper(first.Domain)->PublicKey, leaf.certPem);
    if (slowServer) {
      EXPECT_FALSE(std::filesystem::exists(second.CertPath));
      EXPECT_TRUE(reloads().empty());
    } else {
      EXPECT_THAT(log, HasSubstr("执行重载命令失败"));
      EXPECT_TRUE(korvane::testing::waitUntil([&] { return !reload.anyAlive(); },
                                              std::chrono::seconds(10)));
    }
    EXPECT_TRUE(std::filesystem::exists(owedFile()));
    db::ResetStoreForTesting();
    // Not due again: the next case's job writes its own records alone.
    for (const auto& r : {first, second}) {
      auto stored = db::GetCertificateWrapper(r.Domain);
      ASSERT_TRUE(stored);
      ASSERT_TRUE(db::DeleteCertificateFromDBWrapper(stored->ID));
    }
  }
}

// "update" stopped by a termination or Ctrl+C during a reload that hangs:
// the reload and its process group end with it, the run says it was stopped
// and fails, and the files it wrote stay owed their reload.
TEST_F(BinaryTest, AStoppedUpdateEndsAReloadThatHangs) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string domain = "s" + std::to_string(sig) + ".test";
    auto record = seed(domain, 1);
    auto leaf = serve(domain);
    HungReload reload(path(domain + ".pids"));
    std::string out = path(domain + ".out");
    ChildProcess update({KORVANE_BIN, "update"}, environment({"RELOAD_HANG=" + reload.file()}),
                        dir_.path(), out);
    ASSERT_TRUE(update.started());
    ASSERT_TRUE(korvane::testing::waitUntil([&] { return reload.started(); },
                                            std::chrono::seconds(60)))
        << readAll(out);
    update.signal(sig);
    EXPECT_EQ(update.wait(std::chrono::seconds(15)), 1) << readAll(out);
    EXPECT_TRUE(korvane::testing::waitUntil([&] { return !reload.anyAlive(); },
                                            std::chrono::seconds(10)));
    const std::string printed = readAll(out);
    EXPECT_THAT(printed, HasSubstr("执行重载命令失败"));
    EXPECT_THAT(printed, ::testing::EndsWith("收到停止信号，本次更新已提前结束\n"));
    EXPECT_EQ(readAll(record.CertPath), leaf.certPem);
    EXPECT_TRUE(std::filesystem::exists(owedFile()));
  }
  // The next run pays what the stopped ones owed.
  auto paid = run({"update"});
  EXPECT_EQ(paid.status, 0) << paid.output;
  EXPECT_THAT(paid.output, HasSubstr("尚未重载成功，现在执行重载命令\n"));
  EXPECT_FALSE(std::filesystem::exists(owedFile()));
}

// Files another process writes while a reload runs (an add beside an
// update's long reload) stay owed after that reload goes through, whatever
// the adding process's clock says: it may have read the files before they
// landed.
TEST_F(BinaryTest, FilesThatLandWhileAReloadRunsStayOwedAfterIt) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << "libfaketime is not installed";
  // Says it started, then waits for the test's word (a minute at most).
  const std::string script = path("waiting-reload");
  korvane::testing::writeAll(script, "#!/bin/sh\ntouch \"$1\"\ni=0\n"
                                     "while [ ! -e \"$2\" ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                     "i=$((i+1)); done\n");
  ::chmod(script.c_str(), 0700);
  struct Case {
    const char* name;
    std::vector<std::string> addEnv;
  };
  const std::vector<Case> cases = {
      {"clock as it is", {}},
      {"clock ten minutes behind",
       {std::string("LD_PRELOAD=") + lib, "FAKETIME=-10m", "FAKETIME_DONT_FAKE_MONOTONIC=1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string started = path("started-" + tag), go = path("go-" + tag);
    seed("u" + tag + ".test", 1);
    serve("u" + tag + ".test");
    auto added = serve("a" + tag + ".test");
    setReload("\"" + script + "\" \"" + started + "\" \"" + go + "\"");

    std::string out = path("update-" + tag + ".out");
    ChildProcess update({KORVANE_BIN, "update"}, environment(), dir_.path(), out);
    ASSERT_TRUE(update.started());
    ASSERT_TRUE(korvane::testing::waitUntil([&] { return std::filesystem::exists(started); },
                                            std::chrono::seconds(60)))
        << readAll(out);

    platform::RunOptions add;
    add.argv = {KORVANE_BIN, "add"};
    add.workingDir = dir_.path();
    add.timeout = std::chrono::seconds(60);
    add.input = "a" + tag + ".test\n" + path("files/a" + tag + ".crt") + "\n" +
                path("files/a" + tag + ".key") + "\n";
    add.environment = environment(c.addEnv);
    auto addRun = platform::runProcess(add);
    ASSERT_TRUE(addRun) << addRun.error().text();
    EXPECT_EQ(addRun->exitCode, 0) << addRun->output;
    EXPECT_EQ(readAll(path("files/a" + tag + ".crt")), added.certPem);

    korvane::testing::writeAll(go, "");
    EXPECT_EQ(update.wait(std::chrono::seconds(60)), 0) << readAll(out);
    EXPECT_TRUE(std::filesystem::exists(owedFile())) << readAll(out);

    setReload(std::string(RELOAD_RECORDER) + " -s reload");
    const size_t reloaded = reloads().size();
    auto next = run({"update"});
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_THAT(next.output, HasSubstr("尚未重载成功，现在执行重载命令\n"));
    EXPECT_EQ(reloads().size(), reloaded + 1);
    EXPECT_FALSE(std::filesystem::exists(owedFile()));
  }
}

}  // namespace
}  // namespace korvane::certlist
