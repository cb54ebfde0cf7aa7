/*
 * Runs whole deployment transactions against a real nginx, mostly through a wrapper binary that
 * counts calls and can fail, skip or hold a step. A successful run tests the configuration, makes
 * a journalled backup, writes the files, tests again, reloads, checks the certificate served over
 * TLS and commits. A failure after the backup restores the old files, or keeps the lock directory
 * when the outcome needs an operator. The tests therefore compare four things: files on disk, the
 * certificate nginx serves, the lock, and the journal's state. The fixtures skip unless run as
 * root with nginx installed.
 */
#include "nginx/deploy/transaction.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/deploy_errors.h"
#include "nginx/deploy/recovery.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/binary_trust.h"
#include "nginx/instance/command.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cert_factory.h"
#include "support/fake_processes.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/nginx_owner_process.h"
#include "support/nginx_wrapper.h"
#include "support/temp_dir.h"
#include "tx/backup_dirs.h"
#include "tx/lock_dir.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

std::vector<std::string> backupDirsIn(const std::string& dir) {
  return korvane::testing::entriesStartingWith(dir, tx::kBackupDirPrefix);
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::readAll;
using ::testing::StartsWith;
using testing::TestCert;
using testing::WrapperStep;

constexpr tx::TlsVerifyTiming kQuick{std::chrono::milliseconds(3000),
                                     std::chrono::milliseconds(500), std::chrono::milliseconds(50)};

// Fits the verifier parameter of deployNginxTransaction. The tests also call it directly to ask
// nginx what it serves, so both uses share the short timings of kQuick.
Status quickVerify(const NginxSettings& s, const std::string& name, const std::string& fp) {
  return tx::verifyServedCertificate(s.VerifyAddress, name, fp, kQuick);
}

std::string fingerprintOf(const TestCert& c) { return util::certificateFingerprint(c.der); }

// symlink_status does not follow links, so a dangling link counts as present. The error_code
// overload keeps a failed lookup from throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A real nginx serving "example.test" on port 0, driven through the wrapper.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the nginx wrapper must be owned by root";
    if (!testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    // Asked up front so that an unsuitable build directory skips the tests instead of failing
    // them.
    if (auto st = checkNginxBinaryTrust(wrapper_.binary()); !st)
      GTEST_SKIP() << "the build tree cannot hold a trusted binary: " << st.error().text();
    // The certificate must be written before the start, because servers() puts the paths in files_
    // into the configuration.
    files_ = nginx_.writeCert("site", oldCert_, &ca_);
    auto st = nginx_.start(servers());
    ASSERT_TRUE(st) << st.error().text();
    // The binary is the wrapper, not nginx itself, so the test and reload commands of a deployment
    // are counted and can be made to fail.
    settings_ = {wrapper_.binary(), nginx_.config(), nginx_.prefix(), nginx_.verifyAddress()};
    // Snapshots from disk, taken before any deployment, are the baseline for expectOldFilesServed.
    oldCertBytes_ = readAll(files_.cert);
    oldKeyBytes_ = readAll(files_.key);
  }

  // Virtual so that PlanTransaction can append a second server. The @PORT0@ mark is left for the
  // nginx instance to fill in.
  virtual std::string servers() const {
    return "server {\n  listen 127.0.0.1:@PORT0@ ssl default_server;\n  server_name example.test;\n"
           "  ssl_certificate " +
           files_.cert + ";\n  ssl_certificate_key " + files_.key + ";\n}\n";
  }

  db::Certificate record(const TestCert& c) const {
    db::Certificate r;
    r.Domain = "example.test";
    r.PublicKey = c.chainPem(ca_);
    r.PrivateKey = c.keyPem;
    r.CertPath = files_.cert;
    r.KeyPath = files_.key;
    return r;
  }

  // No plan is passed, so just the certificate and key are replaced. A test can supply its own
  // runner to step in between the transaction and nginx.
  Result<std::string> deploy(const db::Certificate& r, const NginxRunner& runner = runNginx) {
    return deployNginxTransaction(settings_, std::nullopt, r, runner, quickVerify);
  }

  std::string certDir() const { return platform::dirName(files_.cert); }
  std::vector<std::string> backups() const { return backupDirsIn(certDir()); }

  // Files and modes alone would not prove a rollback: nginx keeps certificates in memory and could
  // still serve the new one, so the last check goes over TLS.
  void expectOldFilesServed() {
    EXPECT_EQ(readAll(files_.cert), oldCertBytes_);
    EXPECT_EQ(readAll(files_.key), oldKeyBytes_);
    EXPECT_EQ(testing::modeOf(files_.cert), 0644u);
    EXPECT_EQ(testing::modeOf(files_.key), 0600u);
    auto served = quickVerify(settings_, "example.test", fingerprintOf(oldCert_));
    EXPECT_TRUE(served) << served.error().text();
  }

  // Must stay ahead of the leaf certificates, whose initialisers take its address. Members are
  // initialised in declaration order.
  TestCert ca_ = testing::makeCA();
  TestCert oldCert_ = testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  // Covers the same two names as the old certificate, or the deployment would be refused for
  // dropping one.
  TestCert newCert_ = testing::makeLeaf({"example.test", "www.example.test"}, &ca_);
  testing::NginxWrapper wrapper_;
  testing::NginxInstance nginx_;
  testing::NginxInstance::CertFiles files_;
  NginxSettings settings_;
  std::string oldCertBytes_, oldKeyBytes_;
};

TEST_F(TransactionTest, InstallsTheCertificateAndKeepsAJournalledBackup) {
  auto fp = deploy(record(newCert_));
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, fingerprintOf(newCert_));

  EXPECT_EQ(readAll(files_.cert), newCert_.chainPem(ca_));
  EXPECT_EQ(readAll(files_.key), newCert_.keyPem);
  EXPECT_EQ(testing::modeOf(files_.cert), 0644u);
  EXPECT_EQ(testing::modeOf(files_.key), 0600u);
  auto served = quickVerify(settings_, "example.test", *fp);
  EXPECT_TRUE(served) << served.error().text();
  EXPECT_FALSE(exists(tx::lockDirPath(settings_)));
  // One test before the files are written and one after, then a single reload.
  EXPECT_EQ(wrapper_.calls("test"), 2);
  EXPECT_EQ(wrapper_.calls("reload"), 1);

  auto dirs = backups();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string dir = dirs[0];
  EXPECT_EQ(testing::modeOf(dir), 0700u);
  // The certificate's copy is 0600 although the original is 0644. The original mode is kept in the
  // journal instead.
  for (auto [name, content] :
       {std::pair{"fullchain.pem", oldCertBytes_}, std::pair{"privkey.pem", oldKeyBytes_}}) {
    EXPECT_EQ(readAll(dir + "/" + name), content) << name;
    EXPECT_EQ(testing::modeOf(dir + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(testing::modeOf(dir + "/journal.json"), 0600u);

  auto j = tx::loadJournal(dir + "/journal.json");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->State, "committed");
  EXPECT_EQ(j->PID, ::getpid());
  EXPECT_EQ(j->Domain, "example.test");
  EXPECT_EQ(j->Settings.Binary, settings_.Binary);
  EXPECT_EQ(j->Settings.VerifyAddress, settings_.VerifyAddress);
  EXPECT_EQ(j->BackupDir, dir);
  EXPECT_EQ(j->OldFingerprint, fingerprintOf(oldCert_));
  EXPECT_EQ(j->Fingerprint, *fp);
  ASSERT_EQ(j->Files.size(), 2u);
  // For each file, certificate first, the journal holds what a restore needs, the old bytes and
  // mode, plus a digest that identifies the content this transaction wrote.
  const std::vector<std::tuple<std::string, std::string, uint32_t, std::string>> want = {
      {files_.cert, oldCertBytes_, 0644u, newCert_.chainPem(ca_)},
      {files_.key, oldKeyBytes_, 0600u, newCert_.keyPem}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [path, before, mode, after] = want[i];
    EXPECT_EQ(j->Files[i].Path, path);
    EXPECT_EQ(j->Files[i].Data, before);
    EXPECT_EQ(j->Files[i].Mode, mode);
    EXPECT_TRUE(j->Files[i].Exists);
    EXPECT_EQ(j->Files[i].AfterHash, util::digestText(after));
    EXPECT_TRUE(j->Files[i].AfterExists);
  }
}

TEST_F(TransactionTest, SameFilesAlreadyServedNeedNoTransaction) {
  db::Certificate r = record(oldCert_);
  // Uses the exact bytes on disk, so the record and the installed files cannot differ even in
  // formatting.
  r.PublicKey = oldCertBytes_;
  r.PrivateKey = oldKeyBytes_;
  auto fp = deploy(r);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(*fp, fingerprintOf(oldCert_));
  EXPECT_TRUE(backups().empty());
  // With equal files and the right certificate already served, there is nothing to back up or
  // reload, and no lock is left behind.
  EXPECT_EQ(wrapper_.calls("reload"), 0);
  EXPECT_FALSE(exists(tx::lockDirPath(settings_)));
}

TEST_F(TransactionTest, SameFilesNotYetServedAreDeployedInFull) {
  // The new files are on disk but nginx has not been reloaded and still serves the old
  // certificate. Equal files alone must not count as deployed.
  testing::writeAll(files_.cert, newCert_.chainPem(ca_));
  testing::writeAll(files_.key, newCert_.keyPem);
  auto fp = deploy(record(newCert_));
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(wrapper_.calls("reload"), 1);
  ASSERT_EQ(backups().size(), 1u);
  auto served = quickVerify(settings_, "example.test", *fp);
  EXPECT_TRUE(served) << served.error().text();
}

// Says which record recordFor builds: a plain renewal, or one of three defects that must be
// refused before anything is written.
enum class NewCert { Renewed, KeyMismatch, Truncated, DropsName };

// The number selects a call of that action: {"test", Fail, 2} refuses the second configuration
// test, the one made after the files are written.
struct WrapperRule {
  const char* action;
  WrapperStep step;
  int call;
};

struct FailureCase {
  std::string name;
  NewCert cert;
  std::vector<WrapperRule> rules;
  std::string reason;
  std::string message;  // part of the error text
  bool journalled;      // got as far as a backup and a rollback
  // Counts the rollback's reload too. A failed reload expects 2: one for the new files, one after
  // restoring the old. A failed second test expects 0, since nginx never loaded the new files.
  int reloads;

  // Without this, GoogleTest would print the parameter as raw bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// TransactionTest already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class TransactionFailure : public TransactionTest,
                           public ::testing::WithParamInterface<FailureCase> {
 protected:
  db::Certificate recordFor(NewCert kind) {
    switch (kind) {
      case NewCert::KeyMismatch: {
        db::Certificate r = record(newCert_);
        r.PrivateKey = oldCert_.keyPem;
        return r;
      }
      case NewCert::Truncated: {
        db::Certificate r = record(newCert_);
        // The chain is the leaf followed by the CA. Cutting it to a third ends inside the first
        // PEM block, so no complete certificate remains.
        r.PublicKey = r.PublicKey.substr(0, r.PublicKey.size() / 3);
        return r;
      }
      case NewCert::DropsName:
        return record(narrowCert_);
      // Leaves the switch for the shared return below, which also gives the function a value on
      // each path.
      case NewCert::Renewed:
        break;
    }
    return record(newCert_);
  }

  TestCert narrowCert_ = testing::makeLeaf({"example.test"}, &ca_);
};

TEST_P(TransactionFailure, LeavesTheOldCertificateServed) {
  const FailureCase& c = GetParam();
  for (const auto& rule : c.rules) wrapper_.set(rule.action, rule.step, rule.call);

  auto fp = deploy(recordFor(c.cert));
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), c.reason);
  // The reason code is checked twice: as derived from the error, and as the prefix of its text.
  EXPECT_THAT(fp.error().text(), StartsWith(c.reason + ": "));
  EXPECT_THAT(fp.error().text(), HasSubstr(c.message));

  expectOldFilesServed();
  EXPECT_FALSE(exists(tx::lockDirPath(settings_)));
  EXPECT_EQ(wrapper_.calls("reload"), c.reloads);
  auto dirs = backups();
  // A refusal before the backup leaves no directory behind. After a rollback the backup stays, and
  // the error text tells the operator where it is.
  if (!c.journalled) {
    EXPECT_TRUE(dirs.empty());
    return;
  }
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_THAT(fp.error().text(), HasSubstr("; previous files restored; backup: " + dirs[0]));
  auto j = tx::loadJournal(dirs[0] + "/journal.json");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->State, "rolled_back");
}

// The first four cases stop before anything is written, so they expect no backup and no reload.
// When the reload changes nothing, nginx goes on serving the old certificate and it is the TLS
// check that notices.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionFailure,
    ::testing::Values(FailureCase{"KeyOfAnotherCertificate",
                                  NewCert::KeyMismatch,
                                  {},
                                  "certificate_invalid",
                                  "certificate/private key mismatch",
                                  false,
                                  0},
                      FailureCase{"TruncatedChain",
                                  NewCert::Truncated,
                                  {},
                                  "certificate_invalid",
                                  "failed to find any PEM data",
                                  false,
                                  0},
                      FailureCase{
                          "DropsAName",
                          NewCert::DropsName,
                          {},
                          "certificate_invalid",
                          "replacement would drop an existing certificate name: www.example.test",
                          false,
                          0},
                      FailureCase{"TestFailsBeforeWriting",
                                  NewCert::Renewed,
                                  {{"test", WrapperStep::Fail, 1}},
                                  "nginx_config_failed",
                                  "nginx wrapper: test 1 refused",
                                  false,
                                  0},
                      FailureCase{"TestFailsAfterWriting",
                                  NewCert::Renewed,
                                  {{"test", WrapperStep::Fail, 2}},
                                  "nginx_config_failed",
                                  "nginx wrapper: test 2 refused",
                                  true,
                                  0},
                      FailureCase{"ReloadFails",
                                  NewCert::Renewed,
                                  {{"reload", WrapperStep::Fail, 1}},
                                  "reload_failed",
                                  "nginx wrapper: reload 1 refused",
                                  true,
                                  2},
                      FailureCase{"ReloadChangesNothing",
                                  NewCert::Renewed,
                                  {{"reload", WrapperStep::Noop, 0}},
                                  "tls_verify_failed",
                                  tx::kWrongCertificate,
                                  true,
                                  2}),
    [](const auto& p) { return p.param.name; });

// The first write of the key fails, or the commit record cannot be written.
TEST_F(TransactionTest, WriteFailuresAreRolledBackOrKeepTheLock) {
  {
    testing::FaultEnv faults;
    // One rename of site.key fails and later ones succeed, so the rollback is still able to write.
    // The certificate was not the target of the fault, yet it must end up with its old content
    // too.
    faults.arm(testing::FaultOp::Rename, {EIO, 0, 1, "site.key"});
    // Active until the block ends, so the checks that follow run without faults and the second
    // half starts with its own count.
    platform::ScopedEnv scoped(faults);
    auto fp = deploy(record(newCert_));
    ASSERT_FALSE(fp);
    EXPECT_EQ(agent::reasonCodeFor(fp.error()), "write_failed");
    EXPECT_THAT(fp.error().text(), HasSubstr("; previous files restored; backup: "));
  }
  expectOldFilesServed();
  EXPECT_FALSE(exists(tx::lockDirPath(settings_)));

  // Backup and lock copy for "prepared", "written" and "reloaded" go
  // through; the seventh journal write is the commit.
  testing::FaultEnv faults;
  // Three states, each written to the backup and to the lock, make the six renames let through
  // before the failing one.
  faults.arm(testing::FaultOp::Rename, {EIO, 6, 1, "journal.json"});
  platform::ScopedEnv scoped(faults);
  auto fp = deploy(record(newCert_));
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), "write_failed");
  EXPECT_THAT(fp.error().text(),
              StartsWith("write_failed: TLS verified but receipt journal failed: "));
  // By now nginx serves the verified new certificate, so the new files stay in place. The lock and
  // its journal remain because the outcome was not recorded as committed.
  EXPECT_TRUE(exists(tx::lockJournalPath(settings_)));
  EXPECT_EQ(readAll(files_.cert), newCert_.chainPem(ca_));
}

TEST_F(TransactionTest, RefusesToRestoreAFileChangedByOthers) {
  int tests = 0;
  // Passes commands on to nginx until the second test, then edits the certificate and reports a
  // failure. The rollback thus meets a file that is neither the old content nor what the
  // transaction wrote.
  auto tamper = [&](const NginxSettings& s, const std::string& action) -> Status {
    // The counter is raised only when the action is "test", because && skips its right side
    // otherwise. Reloads do not shift the count.
    if (action == "test" && ++tests == 2) {
      testing::writeAll(files_.cert, "edited by hand\n");
      return fail("configuration refused");
    }
    return runNginx(s, action);
  };
  auto fp = deploy(record(newCert_), tamper);
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), "rollback_failed");
  auto dirs = backups();
  ASSERT_EQ(dirs.size(), 1u);
  // The text carries both failures, the one that started the rollback and the one that stopped it,
  // and then the backup to restore from by hand.
  EXPECT_EQ(
      fp.error().text(),
      "rollback_failed: deployment failed (configuration refused); restore failed (" + files_.cert +
          " changed outside this transaction; automatic recovery refused); backup: " + dirs[0]);

  // Nothing was put back, and the lock stays for the operator.
  EXPECT_EQ(readAll(files_.cert), "edited by hand\n");
  // The key was not edited by anyone, yet it is not restored either: one foreign change stops the
  // whole restore rather than leaving a mixed pair.
  EXPECT_EQ(readAll(files_.key), newCert_.keyPem);
  // The rollback gave up before running another configuration test.
  EXPECT_EQ(tests, 2);
  auto lockCopy = tx::loadJournal(tx::lockJournalPath(settings_));
  ASSERT_TRUE(lockCopy) << lockCopy.error().text();
  EXPECT_EQ(lockCopy->State, "rollback_failed");
  EXPECT_EQ(tx::loadJournal(dirs[0] + "/journal.json")->State, "rollback_failed");
}

struct LockCase {
  std::string name;
  bool withJournal;
  // A format string: argument 0 is the owner's PID and argument 1 the lock path. A string may use
  // just one of them.
  std::string recoveryError;

  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
};

class ExistingLock : public TransactionTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(ExistingLock, IsLeftAloneAndRefusesRecovery) {
  const LockCase& c = GetParam();
  const std::string lock = tx::lockDirPath(settings_);
  ASSERT_TRUE(tx::createLockDir(lock));
  // A separate process, so the journal names a PID that is alive but is not the test's own.
  korvane::testing::LiveOwnerProcess owner;
  std::string journalText;
  if (c.withJournal) {
    tx::Journal j;
    j.PID = owner.pid();
    j.CreatedAt = platform::now();  // written by the owner after it started
    j.Domain = "example.test";
    j.Settings = settings_;
    j.State = "written";
    j.BackupDir = certDir() + "/.ssl-backup-1";
    ASSERT_TRUE(util::writeLocalJSON(tx::lockJournalPath(settings_), toJson(j)));
    // Stays empty in the case without a journal, where the later comparison expects reading the
    // absent file to give an empty string.
    journalText = readAll(tx::lockJournalPath(settings_));
  }

  auto fp = deploy(record(newCert_));
  ASSERT_FALSE(fp);
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), "deploy_locked");
  // The text names the lock and the command line that settles it.
  EXPECT_THAT(fp.error().text(),
              StartsWith("deploy_locked: deployment lock exists: " + lock + "; use `" +
                         nginxRecoverCommand(settings_) + "` after stopping the previous Agent: "));
  EXPECT_TRUE(exists(lock));
  EXPECT_EQ(readAll(tx::lockJournalPath(settings_)), journalText);
  EXPECT_EQ(readAll(files_.cert), oldCertBytes_);
  // The lock is checked before the first configuration test, so a refused deployment runs no nginx
  // command and makes no backup.
  EXPECT_EQ(wrapper_.calls("test"), 0);
  EXPECT_TRUE(backups().empty());

  auto found = tx::readLockJournal(settings_);
  // Recovery can be refused at two points: no journal can be read from the lock, or the journal's
  // owner is still running. Both are folded into one Status, so the two cases share the check
  // below.
  Status recovery = found ? tx::checkJournalOwner(found->value()) : Status(fail(found.error()));
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().text(),
            fmt::format(fmt::runtime(c.recoveryError), owner.pid(), lock));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExistingLock,
    ::testing::Values(
        LockCase{"WithoutJournal", false, "lock {1} has no durable journal"},
        LockCase{"OfALiveOwner", true,
                 "transaction owner PID {} is still alive; stop that Agent before recovery"}),
    [](const auto& p) { return p.param.name; });

// Every rename and removal of the transaction is followed by a flush of its
// directory (unless the directory itself goes), and so is every directory it
// makes.
class SyncLog : public testing::FaultEnv {
 public:
  // Kept in call order, because the test depends on what comes after each change. An entry is
  // added before the real call, so a failing operation is recorded as well.
  std::vector<std::pair<std::string, std::string>> events;  // (kind, directory)
  Status rename(const std::string& from, const std::string& to) override {
    events.emplace_back("rename", platform::dirName(to));
    return FaultEnv::rename(from, to);
  }
  Status removeFile(const std::string& path) override {
    events.emplace_back("remove", platform::dirName(path));
    return FaultEnv::removeFile(path);
  }
  // Recorded under the parent, since that is the directory whose entries change.
  Status createDir(const std::string& path, uint32_t mode) override {
    events.emplace_back("mkdir", platform::dirName(path));
    return FaultEnv::createDir(path, mode);
  }
  Status removeDir(const std::string& path) override {
    events.emplace_back("remove", platform::dirName(path));
    // Removing a directory changes its parent, which then needs a flush, but it also ends the need
    // to flush the directory itself. Hence two entries: a journal removed from the lock directory
    // is settled by "gone" for that directory.
    events.emplace_back("gone", path);
    return FaultEnv::removeDir(path);
  }
  Status syncDir(const std::string& path) override {
    events.emplace_back("sync", path);
    return FaultEnv::syncDir(path);
  }
};

TEST_F(TransactionTest, FlushesEachDirectoryAfterChangingIt) {
  SyncLog log;
  {
    // Limits the recording to the deployment; the checks run after the normal environment is back.
    platform::ScopedEnv scoped(log);
    auto fp = deploy(record(newCert_));
    ASSERT_TRUE(fp) << fp.error().text();
  }
  ASSERT_FALSE(log.events.empty());
  for (size_t i = 0; i < log.events.size(); ++i) {
    const auto& [kind, dir] = log.events[i];
    // These two kinds settle earlier changes and need no flush of their own.
    if (kind == "sync" || kind == "gone") continue;
    auto rest =
        std::ranges::subrange(log.events.begin() + static_cast<long>(i) + 1, log.events.end());
    // Looks only at later events, so a flush made before a change does not count for it. One flush
    // may settle several earlier changes in the same directory.
    const bool settled = std::ranges::any_of(rest, [&](const auto& e) {
      return e.second == dir && (e.first == "sync" || e.first == "gone");
    });
    EXPECT_TRUE(settled) << kind << " in " << dir << " is never flushed";
  }
}

// An HTTP site turned to HTTPS by its approved plan on the first deployment.
class PlanTransaction : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check the code below would go on with an nginx that never started.
    if (IsSkipped() || HasFatalFailure()) return;
    planDir_ = nginx_.path("certs/plan");
    fs::create_directories(planDir_);
    // The mode given to a new directory depends on the umask, so it is set to 0700 explicitly.
    fs::permissions(planDir_, fs::perms::owner_all, fs::perm_options::replace);
    before_ = readAll(nginx_.config());
    const std::string anchor = "server_name plan.test;";
    // The approved text is the current configuration with TLS directives inserted right after the
    // second server's name. They listen on port 0, shared with example.test, so nginx picks the
    // server by the requested name and the verify address in settings_ works for both.
    after_ = before_;
    after_.insert(after_.find(anchor) + anchor.size(),
                  "\n    listen 127.0.0.1:" + std::to_string(nginx_.port(0)) +
                      " ssl;\n    ssl_certificate \"" + planDir_ +
                      "/fullchain.pem\";\n"
                      "    ssl_certificate_key \"" +
                      planDir_ + "/privkey.pem\";\n");
    // The digests cover the complete configuration before and after, which lets a deployment tell
    // whether the file is still the approved one.
    plan_ = {planDir_ + "/fullchain.pem",
             planDir_ + "/privkey.pem",
             "plan.test",
             nginx_.config(),
             after_,
             util::digestText(before_),
             util::digestText(after_)};
  }

  std::string servers() const override {
    return TransactionTest::servers() +
           "server {\n  listen 127.0.0.1:@PORT1@;\n  server_name plan.test;\n}\n";
  }

  // The paths are taken from the plan, because a record that disagrees with its plan is refused.
  db::Certificate planRecord() const {
    return {.Domain = "plan.test",
            .PublicKey = planCert_.chainPem(ca_),
            .PrivateKey = planCert_.keyPem,
            .CertPath = plan_.CertPath,
            .KeyPath = plan_.KeyPath};
  }

  Result<std::string> deployPlan(const NginxPlanChange& plan) {
    return deployNginxTransaction(settings_, plan, planRecord(), runNginx, quickVerify);
  }

  TestCert planCert_ = testing::makeLeaf({"plan.test"}, &ca_);
  std::string planDir_, before_, after_;
  NginxPlanChange plan_;
};

TEST_F(PlanTransaction, WritesCertificateKeyAndConfiguration) {
  // Read before deploying: the configuration must keep the mode it had, while the two newly
  // created files get 0600.
  const uint32_t configMode = testing::modeOf(nginx_.config());
  auto fp = deployPlan(plan_);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(readAll(nginx_.config()), after_);
  EXPECT_EQ(testing::modeOf(nginx_.config()), configMode);
  EXPECT_EQ(testing::modeOf(plan_.CertPath), 0600u);
  EXPECT_EQ(testing::modeOf(plan_.KeyPath), 0600u);
  auto served = quickVerify(settings_, "plan.test", fingerprintOf(planCert_));
  EXPECT_TRUE(served) << served.error().text();

  auto dirs = backupDirsIn(planDir_);
  ASSERT_EQ(dirs.size(), 1u);
  // There was no certificate before, so its backup is empty. Exists is false in the journal, which
  // tells an absent file from an empty one.
  EXPECT_EQ(readAll(dirs[0] + "/fullchain.pem"), "");
  auto j = tx::loadJournal(dirs[0] + "/journal.json");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->OldFingerprint, "");
  // With a plan the configuration joins the transaction as a third file after certificate and key,
  // so a rollback can restore it as well.
  ASSERT_EQ(j->Files.size(), 3u);
  EXPECT_FALSE(j->Files[0].Exists);
  EXPECT_EQ(j->Files[2].Path, nginx_.config());
  EXPECT_EQ(j->Files[2].Data, before_);
}

TEST_F(PlanTransaction, AppliedPlanWritesOnlyTheCertificateFiles) {
  // The configuration already has the approved content, as after an earlier deployment of this
  // plan. It then needs no write, and the journal lists two files instead of three.
  testing::writeAll(nginx_.config(), after_);
  TestCert previous = testing::makeLeaf({"plan.test"}, &ca_);
  testing::writeAll(plan_.CertPath, previous.certPem);
  testing::writeAll(plan_.KeyPath, previous.keyPem);
  auto fp = deployPlan(plan_);
  ASSERT_TRUE(fp) << fp.error().text();
  auto dirs = backupDirsIn(planDir_);
  ASSERT_EQ(dirs.size(), 1u);
  auto j = tx::loadJournal(dirs[0] + "/journal.json");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->Files.size(), 2u);
}

TEST_F(PlanTransaction, RefusesAPlanThatNoLongerFits) {
  struct Case {
    std::string name;
    std::function<void(NginxPlanChange&)> change;
    std::string message;
  };
  // Each case changes one field of a valid plan. The digest of "x" cannot match the real
  // configuration, which has the same effect as an edit made after approval.
  const std::vector<Case> cases = {
      {"other key path", [](NginxPlanChange& p) { p.KeyPath += ".other"; },
       "approved plan does not match binding"},
      {"other domain", [](NginxPlanChange& p) { p.Domain = "other.test"; },
       "approved plan does not match binding"},
      {"configuration edited", [](NginxPlanChange& p) { p.BeforeHash = util::digestText("x"); },
       "configuration changed after local approval; preview and approve again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxPlanChange plan = plan_;
    c.change(plan);
    auto fp = deployPlan(plan);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().text(), "nginx_config_failed: " + c.message);
    EXPECT_EQ(readAll(nginx_.config()), before_);
    EXPECT_FALSE(exists(plan_.CertPath));
    // Nothing may be left behind, neither lock nor backup, so the next case starts from the same
    // state.
    EXPECT_FALSE(exists(tx::lockDirPath(settings_)));
    EXPECT_TRUE(backupDirsIn(planDir_).empty());
  }
}

TEST_F(PlanTransaction, BindingTurnsToHttpsOnceItsPlanIsApplied) {
  testing::TempDir work;
  const fs::path saved = fs::current_path();
  // The binding registry is found relative to the working directory, so a temporary one keeps it
  // apart from the directory the tests run in.
  fs::current_path(work.path());
  NginxBinding binding;
  binding.ID = "b1";
  binding.Domain = "plan.test";
  binding.Mode = "http";
  binding.Settings = settings_;
  binding.CertPath = plan_.CertPath;
  binding.KeyPath = plan_.KeyPath;
  // The same plan as plan_, in the JSON form that a binding stores, with both configuration texts
  // and their digests.
  binding.Plan =
      nlohmann::ordered_json{{"id", "p1"},
                             {"site", {{"domain", "plan.test"}, {"configPath", plan_.ConfigPath}}},
                             {"certPath", plan_.CertPath},
                             {"keyPath", plan_.KeyPath},
                             {"before", before_},
                             {"after", after_},
                             {"beforeHash", plan_.BeforeHash},
                             {"afterHash", plan_.AfterHash}};
  auto fp = deployNginxBinding(planRecord(), binding);
  auto registry = loadNginxRegistry();
  // Restored before the first assertion, because a fatal failure returns at once and would leave
  // later tests in the temporary directory.
  fs::current_path(saved);

  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_EQ(readAll(nginx_.config()), after_);
  ASSERT_TRUE(registry) << registry.error().text();
  // The test never registers b1, so its presence comes from the deployment. Asking contains first
  // keeps the indexing below from adding an empty entry.
  ASSERT_TRUE(registry->Bindings.contains("b1"));
  EXPECT_EQ(registry->Bindings["b1"].Mode, "https");
  EXPECT_FALSE(registry->Bindings["b1"].Plan.has_value());
}

// The wrapper holds a step; the lock's journal shows the last durable point.
TEST_F(TransactionTest, JournalShowsHowFarAHeldDeploymentGot) {
  struct Case {
    const char* action;
    int call;
    std::string state;
  };
  // The state reads "reloaded" while the reload is still held, so it is recorded before the
  // command finishes and does not prove that nginx took the new files.
  for (const auto& c : std::vector<Case>{{"test", 2, "written"}, {"reload", 1, "reloaded"}}) {
    SCOPED_TRACE(c.action);
    // A new wrapper for each case starts its call numbers again, so call 2 means the second test
    // of this deployment.
    testing::NginxWrapper held;
    held.set(c.action, WrapperStep::Hold, c.call);
    NginxSettings s = settings_;
    s.Binary = held.binary();
    Result<std::string> fp = fail("not run");
    std::thread worker([&] {
      fp = deployNginxTransaction(s, std::nullopt, record(newCert_), runNginx, quickVerify);
    });
    // The results are only stored until the worker has been released and joined. An assertion
    // failing earlier would return with a joinable thread, whose destructor ends the program.
    const bool waiting = held.waitHeld(c.action, std::chrono::seconds(10));
    // Read through settings_ although the worker uses s. The two differ in the binary alone, and
    // both must lead to the same lock.
    auto midway = tx::loadJournal(tx::lockJournalPath(settings_));
    held.release(c.action);
    worker.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(midway) << midway.error().text();
    EXPECT_EQ(midway->State, c.state);
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_FALSE(exists(tx::lockDirPath(settings_)));
    // The new certificate is now the installed one. Without the swap the second case would deploy
    // files already served, which needs no transaction, and the reload would never be held.
    std::swap(oldCert_, newCert_);
  }
}

TEST_F(TransactionTest, DriverRunsOneTransaction) {
  testing::TempDir inputs;
  const std::string chain = inputs.write("chain.pem", newCert_.chainPem(ca_));
  const std::string key = inputs.write("key.pem", newCert_.keyPem, 0600);
  platform::RunOptions run;
  // Runs the transaction in a process of its own, so the inputs reach it as files and options and
  // the result comes back as exit code and output.
  run.argv = {KORVANE_TXN_DRIVER,
              "--binary",
              settings_.Binary,
              "--config",
              settings_.Config,
              "--prefix",
              settings_.Prefix,
              "--verify-address",
              settings_.VerifyAddress,
              "--domain",
              "example.test",
              "--cert-path",
              files_.cert,
              "--key-path",
              files_.key,
              "--chain",
              chain,
              "--key",
              key};
  run.timeout = std::chrono::seconds(60);
  // Standard error stays separate, so the output can be compared exactly: the fingerprint and one
  // newline.
  run.mergeStderr = false;
  auto r = platform::runProcess(run);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0) << r->errorOutput;
  EXPECT_EQ(r->output, fingerprintOf(newCert_) + "\n");
  EXPECT_EQ(readAll(files_.cert), newCert_.chainPem(ca_));
}

}  // namespace
}  // namespace korvane::nginx
