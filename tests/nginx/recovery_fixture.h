// A real nginx serving "example.test" through the nginx wrapper, with the
// site registered as a local binding in a working directory of its own, for
// the tests of recovery, backups and rollback.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/work_dir.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/binary_trust.h"
#include "nginx/instance/command.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/nginx_wrapper.h"
#include "tx/backup_dirs.h"
#include "tx/journal.h"
#include "tx/lock_dir.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::nginx::testing {

inline constexpr tx::TlsVerifyTiming kQuickTls{
    std::chrono::milliseconds(3000), std::chrono::milliseconds(500), std::chrono::milliseconds(50)};

// Has the signature that both deployNginxTransaction and the verifyNginxTLSFunc override accept,
// so direct deployments and code using the override check with the same timing.
inline Status quickVerify(const NginxSettings& s, const std::string& name, const std::string& fp) {
  return tx::verifyServedCertificate(s.VerifyAddress, name, fp, kQuickTls);
}

inline std::string fingerprintOf(const korvane::testing::TestCert& c) {
  return util::certificateFingerprint(c.der);
}

// symlink_status does not follow links, so a dangling link counts as present. The error code keeps
// a failed lookup from throwing.
inline bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Members are public so that tables of cases can reach them.
class RecoveryFixture : public ::testing::Test {
 public:
  static constexpr const char* kDomain = "example.test";

  void SetUp() override {
    // Each GTEST_SKIP returns from SetUp, so an unsuitable machine skips the test before anything
    // is written or started.
    if (::geteuid() != 0) GTEST_SKIP() << "the nginx wrapper must be owned by root";
    if (!korvane::testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    if (auto st = checkNginxBinaryTrust(wrapper_.binary()); !st)
      GTEST_SKIP() << "the build tree cannot hold a trusted binary: " << st.error().text();
    ASSERT_TRUE(config::InitConfig());
    // Must come before start, because servers() puts the paths in files_ into the configuration.
    files_ = nginx_.writeCert("site", oldCert_, &ca_);
    auto st = nginx_.start(servers());
    ASSERT_TRUE(st) << st.error().text();
    // Commands go through the wrapper, while configuration, prefix and address belong to the
    // running instance. The binding below needs these settings, as its instance ID is computed
    // from them.
    settings_ = {wrapper_.binary(), nginx_.config(), nginx_.prefix(), nginx_.verifyAddress()};
    binding_ = NginxBinding{.ID = "b1",
                            .Domain = kDomain,
                            .InstanceID = nginxInstanceID(settings_),
                            .Mode = "https",
                            .ConfigPath = nginx_.config(),
                            .Settings = settings_,
                            .CertPath = files_.cert,
                            .KeyPath = files_.key};
    ASSERT_TRUE(saveNginxBinding(binding_));
  }
  // Runs before the members are destroyed, so the store is reset while the temporary directory
  // holding its data still exists. GoogleTest calls it after a skipped SetUp as well.
  void TearDown() override { db::ResetStoreForTesting(); }

  // Derived fixtures can supply other blocks. SetUp calls it once files_ is filled, and @PORT0@
  // stands for the port the instance picks.
  virtual std::string servers() const {
    return "server {\n  listen 127.0.0.1:@PORT0@ ssl default_server;\n  server_name " +
           std::string(kDomain) + ";\n  ssl_certificate " + files_.cert +
           ";\n  ssl_certificate_key " + files_.key + ";\n}\n";
  }

  // The paths are those nginx already serves from, so deploying this record replaces the files in
  // place.
  db::Certificate record(const korvane::testing::TestCert& c) const {
    db::Certificate r;
    r.Domain = kDomain;
    r.PublicKey = c.chainPem(ca_);
    r.PrivateKey = c.keyPem;
    r.CertPath = files_.cert;
    r.KeyPath = files_.key;
    return r;
  }

  // Uses the real nginx command and a real TLS check, so a successful deployment changes both the
  // files and the running server.
  Result<std::string> deploy(const korvane::testing::TestCert& c) {
    return deployNginxTransaction(settings_, std::nullopt, record(c), runNginx, quickVerify);
  }

  // Files byte for byte and the certificate nginx serves.
  void expectInPlace(const korvane::testing::TestCert& c) {
    EXPECT_EQ(korvane::testing::readAll(files_.cert), c.chainPem(ca_));
    EXPECT_EQ(korvane::testing::readAll(files_.key), c.keyPem);
    EXPECT_EQ(korvane::testing::modeOf(files_.key), 0600u);
    // Correct files are not enough, as nginx keeps serving the old certificate until it reloads;
    // this asks the live server.
    auto served = quickVerify(settings_, kDomain, fingerprintOf(c));
    EXPECT_TRUE(served) << served.error().text();
  }

  std::string certDir() const { return platform::dirName(files_.cert); }
  std::string lockDir() const { return tx::lockDirPath(settings_); }

  // Journals of the backup directories beside the certificate, any order.
  std::vector<tx::Journal> backupJournals() const {
    std::vector<tx::Journal> out;
    for (const auto& e : std::filesystem::directory_iterator(certDir())) {
      if (!e.path().filename().string().starts_with(tx::kBackupDirPrefix)) continue;
      // Directories whose journal does not load are left out, so the result can be shorter than
      // the number of backup directories.
      if (auto j = tx::loadJournal((e.path() / tx::kJournalFile).string())) out.push_back(*j);
    }
    return out;
  }

  // Declared first, so the members below are built inside the temporary directory and destroyed
  // before it goes.
  agent::testing::InTempDir cwd_;
  decltype(db::dataDirectory.override({})) data_ = db::dataDirectory.override(
      []() -> Result<std::string> { return std::filesystem::current_path().string() + "/data"; });
  decltype(verifyNginxTLSFunc.override({})) verify_ = verifyNginxTLSFunc.override(quickVerify);
  // Must precede both leaf certificates, whose initialisers sign with it.
  korvane::testing::TestCert ca_ = korvane::testing::makeCA();
  korvane::testing::TestCert oldCert_ =
      korvane::testing::makeLeaf({kDomain, "www.example.test"}, &ca_);
  // Carries the same names as oldCert_, so only the fingerprint shows which of the two is being
  // served.
  korvane::testing::TestCert newCert_ =
      korvane::testing::makeLeaf({kDomain, "www.example.test"}, &ca_);
  korvane::testing::NginxWrapper wrapper_;
  korvane::testing::NginxInstance nginx_;
  korvane::testing::NginxInstance::CertFiles files_;
  NginxSettings settings_;
  NginxBinding binding_;
};

}  // namespace korvane::nginx::testing
