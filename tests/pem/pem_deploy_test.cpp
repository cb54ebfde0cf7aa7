/*
 * Runs PEM deployments and recoveries against a private nginx, then checks what is left on disk
 * and what is served over TLS. The fixture starts nginx with an old certificate and fills a
 * binding whose check and reload commands drive that same instance. A test deploys a second
 * certificate for the same name, in some cases with a command swapped so that it fails, and may
 * then edit the journal in the lock directory to stage what recovery meets. The lock directory and
 * the journal kept in the backup directory show how the transaction ended.
 */
#include "pem/pem_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/deploy_errors.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/nginx_owner_process.h"
#include "tx/backup_dirs.h"
#include "tx/journal.h"
#include "tx/lock_dir.h"
#include "tx/tls_check.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::pem {
namespace {

std::vector<std::string> backupDirsIn(const std::string& dir) {
  return korvane::testing::entriesStartingWith(dir, tx::kBackupDirPrefix);
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readAll;
using testing::TestCert;

constexpr tx::TlsVerifyTiming kQuick{std::chrono::milliseconds(15000),
                                     std::chrono::milliseconds(500), std::chrono::milliseconds(50)};

std::string fingerprintOf(const TestCert& c) { return util::certificateFingerprint(c.der); }

using korvane::testing::deadPid;

// A real nginx registered as a PEM service: nginx itself is its check and
// reload program, given as plain commands with fixed arguments.
class PemDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the private nginx runs its workers as root";
    if (!testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    // The files have to exist before nginx starts, because the server block names them.
    files_ = nginx_.writeCert("site", oldCert_, &ca_);
    auto st = nginx_.start(
        "server {\n  listen 127.0.0.1:@PORT0@ ssl default_server;\n  server_name example.test;\n"
        "  ssl_certificate " +
        files_.cert + ";\n  ssl_certificate_key " + files_.key + ";\n}\n");
    ASSERT_TRUE(st) << st.error().text();
    // Taken before a deployment can overwrite the files, so that rollback can be compared byte for
    // byte.
    oldCertBytes_ = readAll(files_.cert);
    oldKeyBytes_ = readAll(files_.key);

    binding_.Domain = "example.test";
    binding_.Mode = agent::kServiceModePem;
    binding_.VerifyAddress = nginx_.verifyAddress();
    binding_.ConfigPath = nginx_.config();
    binding_.CertPath = files_.cert;
    binding_.KeyPath = files_.key;
    binding_.Check = {nginx_.binary(), nginxArgs({"-t"}), ""};
    binding_.Reload = {nginx_.binary(), nginxArgs({"-s", "reload"}), ""};
    // Computed after the other fields are filled in. Tests that replace Check or Reload later keep
    // this ID.
    binding_.ID = agent::pemBindingId(binding_);
  }

  // Puts the options that select the private instance before the action: {"-s", "reload"} becomes
  // -p PREFIX/ -c CONFIG -e ERRORLOG -s reload. Without them the command would address the nginx
  // installed with default paths.
  std::vector<std::string> nginxArgs(std::vector<std::string> action) const {
    std::vector<std::string> args = {"-p", nginx_.prefix() + "/", "-c", nginx_.config(),
                                     "-e", nginx_.errorLog()};
    args.insert(args.end(), action.begin(), action.end());
    return args;
  }

  // The paths equal those in the binding, so a deployment replaces the very files that the running
  // nginx was started with.
  db::Certificate record(const TestCert& c) const {
    db::Certificate r;
    r.Domain = "example.test";
    r.PublicKey = c.chainPem(ca_);
    r.PrivateKey = c.keyPem;
    r.CertPath = files_.cert;
    r.KeyPath = files_.key;
    r.CertSource = "mirvo";
    return r;
  }

  // Both leaf certificates carry the name example.test, so the fingerprint is what tells the old
  // one from the new.
  Status served(const TestCert& c) const {
    return tx::verifyServedCertificate(nginx_.verifyAddress(), "example.test", fingerprintOf(c),
                                       kQuick);
  }

  // Checks the disk and the TLS answer separately: nginx keeps a loaded certificate in memory
  // until a reload, so restored files alone do not prove that the old one is served.
  void expectOldFilesServed() const {
    EXPECT_EQ(readAll(files_.cert), oldCertBytes_);
    EXPECT_EQ(readAll(files_.key), oldKeyBytes_);
    auto st = served(oldCert_);
    EXPECT_TRUE(st) << st.error().text();
  }

  // The lock sits beside the nginx configuration, while the backup directories sit beside the
  // certificate.
  std::string lockDir() const { return nginx_.config() + tx::kLockSuffix; }
  std::string certDir() const { return platform::dirName(files_.cert); }

  // Rewrites the journal copy in the lock directory.
  void editLockJournal(const std::function<void(nlohmann::json&)>& change) const {
    const std::string path = lockDir() + "/" + tx::kJournalFile;
    auto j = nlohmann::json::parse(readAll(path));
    change(j);
    testing::writeAll(path, j.dump(2));
  }

  // Must stay declared before the two leaf certificates: members are initialized in declaration
  // order, and both leaves are signed through a pointer to this one.
  TestCert ca_ = testing::makeCA();
  TestCert oldCert_ = testing::makeLeaf({"example.test"}, &ca_);
  TestCert newCert_ = testing::makeLeaf({"example.test"}, &ca_);
  testing::NginxInstance nginx_;
  testing::NginxInstance::CertFiles files_;
  std::string oldCertBytes_, oldKeyBytes_;
  agent::ServiceBinding binding_;
};

TEST_F(PemDeployTest, InstallsAndServesTheNewCertificateThroughTheServiceCommands) {
  auto fp = deployPemService(binding_, record(newCert_));
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, fingerprintOf(newCert_));
  EXPECT_EQ(readAll(files_.cert), newCert_.chainPem(ca_));
  EXPECT_EQ(readAll(files_.key), newCert_.keyPem);
  auto st = served(newCert_);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(lockDir()));

  // The lock is gone after success, but one backup directory stays behind with the committed
  // journal.
  auto dirs = backupDirsIn(certDir());
  ASSERT_EQ(dirs.size(), 1u);
  auto j = tx::loadJournal(dirs[0] + "/" + tx::kJournalFile);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->State, tx::txstate::kCommitted);
  EXPECT_EQ(j->Settings.Binary, nginx_.binary());
  EXPECT_EQ(j->Settings.Config, nginx_.config());
  // Prefix is empty although the commands pass -p: the journal settings take their binary from the
  // check program and carry no prefix for a PEM service.
  EXPECT_EQ(j->Settings.Prefix, "");
  EXPECT_EQ(j->Settings.VerifyAddress, nginx_.verifyAddress());
}

TEST_F(PemDeployTest, ACheckThatFailsAfterTheWriteRestoresTheOldFiles) {
  // cmp passes while the certificate is unchanged and fails once it is not.
  const std::string copy = nginx_.writeFile("certs/site.orig", oldCertBytes_);
  // After the write the files differ and cmp exits with 1, the status expected in the error below.
  // Once the old bytes are back, the same command succeeds again.
  binding_.Check = {"/usr/bin/cmp", {files_.cert, copy}, ""};
  auto fp = deployPemService(binding_, record(newCert_));
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), "nginx_config_failed");
  EXPECT_THAT(fp.error().text(), HasSubstr("local service command failed: exit status 1: "));
  EXPECT_THAT(fp.error().text(), HasSubstr("previous files restored"));
  expectOldFilesServed();
  EXPECT_FALSE(fs::exists(lockDir()));
}

TEST_F(PemDeployTest, RecoversAnUnfinishedTransactionOnlyWhenItsOwnerIsGone) {
  // A reload that always fails cannot be undone either: the lock stays.
  binding_.Reload = {"/usr/bin/false", {}, ""};
  auto fp = deployPemService(binding_, record(newCert_));
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), "rollback_failed");
  ASSERT_TRUE(fs::exists(lockDir()));

  // With a working reload in place again, the refusals below come from the journal's contents and
  // not from a failing command.
  binding_.Reload = {nginx_.binary(), nginxArgs({"-s", "reload"}), ""};
  {
    // The inner block keeps this object alive across the recovery call, which has to find its PID
    // running.
    korvane::testing::LiveOwnerProcess owner;
    // A journal written after the owner started, however long the failed
    // deployment above took.
    editLockJournal([&](nlohmann::json& j) {
      j["pid"] = owner.pid();
      j["createdAt"] = util::formatTimeJSON(platform::now());
    });
    auto alive = recoverPemService(binding_);
    ASSERT_FALSE(alive);
    EXPECT_EQ(alive.error().text(), "transaction owner PID " + std::to_string(owner.pid()) +
                                        " is still alive; stop that Agent before recovery");
  }

  const int gone = deadPid();
  // The owner is now dead, so recovery gets past the PID check and reaches the file list. The
  // configuration file is neither the certificate nor the key of the binding, so it must be
  // refused.
  editLockJournal([&](nlohmann::json& j) {
    j["pid"] = gone;
    j["files"][0]["path"] = nginx_.config();
  });
  auto planted = recoverPemService(binding_);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().text(),
            "journal names a file outside this binding: " + nginx_.config());
  // A refused recovery leaves the lock in place, which is what lets the corrected journal be tried
  // next.
  ASSERT_TRUE(fs::exists(lockDir()));

  // Puts back the path alone; the dead PID from the previous edit remains in the journal.
  editLockJournal([&](nlohmann::json& j) { j["files"][0]["path"] = files_.cert; });
  auto recovered = recoverPemService(binding_);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(recovered->kind, agent::Recovered::Kind::Finished);
  expectOldFilesServed();
  EXPECT_FALSE(fs::exists(lockDir()));
  auto dirs = backupDirsIn(certDir());
  ASSERT_EQ(dirs.size(), 1u);
  // The copy in the backup directory must record the recovery, since the one in the lock directory
  // is gone by now.
  EXPECT_EQ(tx::loadJournal(dirs[0] + "/" + tx::kJournalFile)->State, tx::txstate::kRecovered);
  // Without a lock, recovery is a success of kind Nothing and not an error.
  auto again = recoverPemService(binding_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kind, agent::Recovered::Kind::Nothing) << "nothing left to recover";
}

TEST_F(PemDeployTest, RecoveryFollowsARegistrationWithNewCommands) {
  binding_.Reload = {"/usr/bin/false", {}, ""};
  ASSERT_FALSE(deployPemService(binding_, record(newCert_)));
  ASSERT_TRUE(fs::exists(lockDir()));
  editLockJournal([](nlohmann::json& j) { j["pid"] = deadPid(); });

  // Registered again with another check program: same configuration, same lock.
  binding_.Check = {"/usr/bin/true", {}, ""};
  binding_.Reload = {nginx_.binary(), nginxArgs({"-s", "reload"}), ""};
  // The settings' binary follows the check program, now /usr/bin/true, while the journal still
  // names nginx. The test would prove nothing if the two were equal.
  ASSERT_NE(agent::pemSettings(binding_).Binary, nginx_.binary());

  // A different prefix marks another instance and is refused, unlike the changed binary, which the
  // recovery further down accepts.
  editLockJournal([](nlohmann::json& j) { j["settings"]["Prefix"] = "/elsewhere"; });
  auto foreign = recoverPemService(binding_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(), "journal belongs to a different Nginx instance");
  ASSERT_TRUE(fs::exists(lockDir()));

  editLockJournal([](nlohmann::json& j) { j["settings"]["Prefix"] = ""; });
  auto recovered = recoverPemService(binding_);
  ASSERT_TRUE(recovered) << recovered.error().text();
  expectOldFilesServed();
  EXPECT_FALSE(fs::exists(lockDir()));
}

TEST_F(PemDeployTest, ACommittedTransactionIsOnlyCheckedOverTls) {
  ASSERT_TRUE(deployPemService(binding_, record(newCert_)));
  auto dirs = backupDirsIn(certDir());
  ASSERT_EQ(dirs.size(), 1u);
  // As if the process died after writing "committed" but before clearing its lock.
  fs::create_directory(lockDir());
  fs::copy_file(dirs[0] + "/" + tx::kJournalFile, lockDir() + "/" + tx::kJournalFile);
  // The deployment ran in this test process, so its recorded owner would still count as alive.
  editLockJournal([](nlohmann::json& j) { j["pid"] = deadPid(); });
  // Holds the new chain, since the deployment succeeded. Recovery of a committed transaction must
  // keep these bytes and not bring back the backup.
  const std::string written = readAll(files_.cert);

  auto recovered = recoverPemService(binding_);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(readAll(files_.cert), written);
  EXPECT_FALSE(fs::exists(lockDir()));
  // The state moves from committed to recovered even though no file was restored.
  EXPECT_EQ(tx::loadJournal(dirs[0] + "/" + tx::kJournalFile)->State, tx::txstate::kRecovered);
  auto st = served(newCert_);
  EXPECT_TRUE(st) << st.error().text();
}

}  // namespace
}  // namespace korvane::pem
