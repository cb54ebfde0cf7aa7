/*
 * Plays out what happens after a deployment process dies: a lock directory, its journal and
 * half-finished certificate files are planted, RecoverNginx runs, and the tests look at the files,
 * the lock and how often the wrapper ran nginx's test and reload. Where a journal is needed,
 * plantWritten lays it down, with a callback to change fields before it reaches the disk. A
 * successful recovery removes the lock and leaves a journal marked "recovered" among the backups,
 * while a refused one keeps the lock. Refusals share one test body driven by a table. The journal
 * check for the managed directory is called directly, without a running nginx.
 */
#include "nginx/deploy/recovery.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "config/store.h"
#include "db/database.h"
#include "nginx/recovery_fixture.h"
#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/recovery_fixture.h"
#include "platform/access_control.h"
#include "support/fake_processes.h"
#include "support/nginx_owner_process.h"
#include "support/temp_dir.h"

namespace korvane::nginx {
namespace {

using korvane::testing::readAll;
using ::testing::HasSubstr;
using testing::pathExists;
using ::testing::StartsWith;

using korvane::testing::deadPid;

// The table of refusals below is built from free lambdas that reach the fixture through a
// RecoveryTest reference, so the members added here are public.
class RecoveryTest : public testing::RecoveryFixture {
 public:
  // The lock and journal that a deployment of the new certificate leaves
  // when its process dies after writing both files.
  tx::Journal plantWritten(const std::function<void(tx::Journal&)>& change = {}) {
    // The checks in this function are EXPECT, because ASSERT returns without a value and cannot be
    // used in a function that returns a Journal. value_or keeps the initializer from reading a
    // failed result.
    auto dir = platform::privateBackupDirectory(certDir());
    EXPECT_TRUE(dir);
    // A dead owner is the default, so the check for a live owner lets recovery through unless a
    // test puts another PID in.
    tx::Journal j{.PID = deadPid(),
                  .Domain = kDomain,
                  .Settings = settings_,
                  .State = tx::txstate::kWritten,
                  .BackupDir = dir.value_or(""),
                  .CreatedAt = platform::now(),
                  .OldFingerprint = testing::fingerprintOf(oldCert_),
                  .Fingerprint = testing::fingerprintOf(newCert_),
                  .Files = {}};
    // The order matters: the certificate becomes Files[0] and the key Files[1], and tests that
    // swap the key's path rely on index 1.
    const std::string contents[] = {newCert_.chainPem(ca_), newCert_.keyPem};
    for (size_t i = 0; i < 2; ++i) {
      // The snapshot has to be taken while the old files are still in place, before the
      // replaceAtomic calls below. It records the state to go back to, while AfterHash and
      // AfterExists describe the file once the new content is written.
      auto f = tx::snapshotFile(i == 0 ? files_.cert : files_.key, false);
      EXPECT_TRUE(f);
      f->AfterHash = util::digestText(contents[i]);
      f->AfterExists = true;
      j.Files.push_back(*f);
    }
    // Runs before the journal is persisted, so the changes are on disk when recovery reads it. The
    // two files still get the new certificate, whatever the callback does to the journal.
    if (change) change(j);
    EXPECT_TRUE(tx::createLockDir(lockDir()));
    EXPECT_TRUE(tx::persistJournal(j, true));
    // Only the files change here. The running nginx keeps serving the old certificate until a test
    // calls nginx_.reload(), which some tests do and others leave out on purpose.
    EXPECT_TRUE(util::replaceAtomic(files_.cert, contents[0], 0644));
    EXPECT_TRUE(util::replaceAtomic(files_.key, contents[1], 0600));
    return j;
  }
  // A file that no journal of the binding may name.
  std::string victim() const { return certDir() + "/victim.key"; }

  // Held by the fixture, not by the lambda that starts it, so that the process is still alive when
  // RecoverNginx looks at the PID.
  std::optional<korvane::testing::LiveOwnerProcess> owner_;
  // A live owner that runs another program (another copy of the agent, say).
  struct OtherProgram {
    pid_t pid = -1;
    ~OtherProgram() {
      // With no process started pid is still -1, and kill(-1, SIGKILL) would signal every process
      // this user may signal.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  OtherProgram other_;
  korvane::testing::TempDir otherDir_;
};

// Finding no lock is not an error. A caller tells it from a finished recovery by the kind, and
// nginx is neither tested nor reloaded for it.
TEST_F(RecoveryTest, NothingToRecoverIsSuccessThatSaysSo) {
  auto done = RecoverNginx(settings_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->kind, agent::Recovered::Kind::Nothing);
  EXPECT_EQ(wrapper_.calls("test"), 0);
  EXPECT_EQ(wrapper_.calls("reload"), 0);
}

TEST_F(RecoveryTest, WrittenJournalGoesBackToTheOldFiles) {
  plantWritten();
  // The new certificate has to be in service first. Otherwise nginx would still be serving the old
  // one, and restoring the files without a reload would look like a full recovery.
  ASSERT_TRUE(nginx_.reload());
  ASSERT_TRUE(testing::quickVerify(settings_, kDomain, testing::fingerprintOf(newCert_)));

  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->kind, agent::Recovered::Kind::Finished);
  expectInPlace(oldCert_);
  EXPECT_FALSE(pathExists(lockDir()));
  auto journals = backupJournals();
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(journals[0].State, "recovered");
  // Counts recovery's own reload only. The nginx_.reload() above does not go through the wrapper,
  // or this would be 2.
  EXPECT_EQ(wrapper_.calls("reload"), 1);
}

// Recovery reports the checks it made, and only those: a committed journal
// is only confirmed over TLS, one put back is tested, and TLS is checked
// only against a fingerprint the journal holds.
struct CheckedCase {
  const char* name;
  const char* state;
  // False clears that fingerprint in the planted journal.
  bool oldFingerprint, fingerprint;
  bool configTested, tlsVerified;
};

class RecoveryCheckedTest : public RecoveryTest, public ::testing::WithParamInterface<CheckedCase> {};

TEST_P(RecoveryCheckedTest, SaysWhatItChecked) {
  const auto& c = GetParam();
  plantWritten([&](tx::Journal& j) {
    j.State = c.state;
    if (!c.oldFingerprint) j.OldFingerprint.clear();
    if (!c.fingerprint) j.Fingerprint.clear();
  });
  // The rows with a committed journal need the new certificate served for the TLS check to match;
  // the rows that are put back then need recovery to reload.
  ASSERT_TRUE(nginx_.reload());
  auto done = RecoverNginx(settings_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->kind, agent::Recovered::Kind::Finished);
  EXPECT_EQ(done->configTested, c.configTested);
  EXPECT_EQ(done->tlsVerified, c.tlsVerified);
  // Holds the reported flag against the wrapper's count, so that recovery cannot claim a
  // configuration test it did not run, or run one without saying so.
  EXPECT_EQ(wrapper_.calls("test") > 0, c.configTested);
  EXPECT_FALSE(pathExists(lockDir()));
}

// In PutBackWithoutOldFingerprint the new fingerprint is still there but does not help: the old
// files are back, and only OldFingerprint could confirm them, so the configuration is tested and
// tlsVerified stays false. Committed rows keep the new files, so Fingerprint is the one that
// counts and no configuration test runs.
INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryCheckedTest,
    ::testing::Values(
        CheckedCase{"PutBackAndChecked", tx::txstate::kWritten, true, true, true, true},
        CheckedCase{"PutBackWithoutOldFingerprint", tx::txstate::kWritten, false, true, true, false},
        CheckedCase{"Committed", tx::txstate::kCommitted, true, true, false, true},
        CheckedCase{"CommittedWithoutFingerprint", tx::txstate::kCommitted, false, false, false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// After a restart the journal's process id may name a process that started
// after the journal was written.
TEST_F(RecoveryTest, AnOwnerIdReusedAfterTheJournalDoesNotBlock) {
  // The nginx master is certainly alive, and it started within the last hour. With CreatedAt set
  // one hour back it is younger than the journal, so it cannot be the owner that wrote it.
  const int nginxMaster = nginx_.masterPid();
  ASSERT_GT(nginxMaster, 0);
  plantWritten([&](tx::Journal& j) {
    j.PID = nginxMaster;
    j.CreatedAt = platform::now() - std::chrono::hours(1);
  });
  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(oldCert_);
}

// A daemon that always starts with the same id finds its own id in the
// journal of the run that crashed.
TEST_F(RecoveryTest, AJournalNamingThisProcessIsRecovered) {
  // This process is alive and older than the journal, so neither a check for a dead owner nor one
  // for a reused id would let recovery through; its own id has to be accepted as such.
  plantWritten([](tx::Journal& j) { j.PID = ::getpid(); });
  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(oldCert_);
  EXPECT_FALSE(pathExists(lockDir()));
}

TEST_F(RecoveryTest, CommittedJournalIsOnlyVerified) {
  plantWritten([](tx::Journal& j) { j.State = tx::txstate::kCommitted; });
  // Without this reload nginx would serve the old certificate and the check against the journal's
  // fingerprint would fail, as in the next test.
  ASSERT_TRUE(nginx_.reload());

  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(newCert_);
  EXPECT_FALSE(pathExists(lockDir()));
  EXPECT_EQ(wrapper_.calls("reload"), 0);
  EXPECT_EQ(backupJournals().at(0).State, "recovered");
}

TEST_F(RecoveryTest, CommittedButNotServedKeepsTheLock) {
  plantWritten([](tx::Journal& j) { j.State = tx::txstate::kCommitted; });
  // No reload came before this, so nginx still serves the old certificate while the committed
  // journal promises the new one.
  auto st = RecoverNginx(settings_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("committed transaction TLS verification failed: "));
  EXPECT_TRUE(pathExists(lockDir()));
  EXPECT_EQ(backupJournals().at(0).State, "committed");
}

// A certificate-list record with an "nginx:" section has no registry
// binding; its own paths are what recovery may write.
TEST_F(RecoveryTest, CertificateListRecordIsRecovered) {
  // With the bindings gone, only the certificate-list record can vouch for the paths in the
  // journal.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.clear();
    return {};
  }));
  const std::string section = std::string(kSectionPrefix) + kDomain;
  // These are the fixture's own settings, so the record leads to the same instance as the
  // journal's Settings.
  for (auto [key, value] :
       {std::pair{"enabled", std::string("true")}, std::pair{"binary", settings_.Binary},
        std::pair{"config", settings_.Config}, std::pair{"prefix", settings_.Prefix},
        std::pair{"verify_address", settings_.VerifyAddress}})
    ASSERT_TRUE(config::SetConfig(section, key, value));
  ASSERT_TRUE(db::AddCertificateToDBWrapper(record(newCert_)));
  plantWritten();
  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(oldCert_);
}

// Clears the bindings only; the registry's instances and scans stay. A failed ASSERT here leaves
// this helper but not the test that called it.
void forgetBindings() {
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.clear();
    return {};
  }));
}

// An automatic binding deleted by the switch to local approval while its
// transaction was cut off: the journal is what a binding transaction lays
// out, so it is still recovered.
TEST_F(RecoveryTest, AJournalOfADeletedBindingIsRecovered) {
  plantWritten();
  forgetBindings();
  auto st = RecoverNginx(settings_);
  ASSERT_TRUE(st) << st.error().text();
  expectInPlace(oldCert_);
  EXPECT_FALSE(pathExists(lockDir()));
}

TEST_F(RecoveryTest, AJournalOfADeletedBindingMustKeepTheLayout) {
  struct Case {
    const char* name;
    std::function<void(tx::Journal&)> change;
    std::string error;
  };
  const std::string stray = certDir() + "/keys/site.key";
  // Each row breaks one part of the layout. A key away from its certificate means the journal no
  // longer looks like a binding's at all, while an extra file or a foreign backup directory is
  // reported by its path.
  const std::vector<Case> cases = {
      {"key in another directory", [&](tx::Journal& j) { j.Files[1].Path = stray; },
       "journal names no binding of this instance: example.test"},
      {"configuration the scan never saw",
       [&](tx::Journal& j) {
         j.Files.push_back({victim(), "", 0644, true, util::digestText(""), true});
       },
       "journal names a file outside this binding: " + victim()},
      {"backups elsewhere",
       [&](tx::Journal& j) { j.BackupDir = certDir() + "/keys/.ssl-backup-1"; },
       "journal names a foreign backup directory: " + certDir() + "/keys/.ssl-backup-1"},
  };
  forgetBindings();
  for (const auto& c : cases) {
    // The empty file matches the digest of "" in the second row, so that row is refused for its
    // path and not for changed content.
    korvane::testing::writeAll(victim(), "");
    plantWritten(c.change);
    auto st = RecoverNginx(settings_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_TRUE(pathExists(lockDir())) << c.name;
    // A refusal leaves the lock and the new files behind. Both are undone here, because the next
    // plantWritten creates the lock again and must snapshot the old certificate, not the new one.
    ASSERT_TRUE(tx::removeLockDir(lockDir()));
    ASSERT_TRUE(util::replaceAtomic(files_.cert, oldCert_.chainPem(ca_), 0644));
    ASSERT_TRUE(util::replaceAtomic(files_.key, oldCert_.keyPem, 0600));
  }
}

// The rows exist before any fixture does, so both parts are functions of the running test. The
// message is computed late because it contains temporary paths and PIDs.
struct Refusal {
  const char* name;
  std::function<void(RecoveryTest&)> plant;
  std::function<std::string(RecoveryTest&)> message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"LockWithoutJournal", [](RecoveryTest& t) { ASSERT_TRUE(tx::createLockDir(t.lockDir())); },
     [](RecoveryTest& t) {
       return "lock " + t.lockDir() + " has no durable journal; inspect it manually, then remove " +
              "it with `" + nginxRecoverCommand(t.settings_) + "` after stopping the previous Agent";
     }},
    {"LiveOwner",
     [](RecoveryTest& t) {
       t.owner_.emplace();
       t.plantWritten([&](tx::Journal& j) { j.PID = t.owner_->pid(); });
     },
     [](RecoveryTest& t) {
       return fmt::format(
           "transaction owner PID {} is still alive; stop that Agent before recovery",
           t.owner_->pid());
     }},
    {"LiveOwnerRunningAnotherProgram",
     [](RecoveryTest& t) {
       // The message is the same as for LiveOwner: a living owner blocks recovery even when its
       // executable is a different file.
       t.other_.pid = korvane::testing::spawnFakeNginx(t.otherDir_.path() + "/korvane");
       ASSERT_GT(t.other_.pid, 0);
       t.plantWritten([&](tx::Journal& j) { j.PID = t.other_.pid; });
     },
     [](RecoveryTest& t) {
       return fmt::format(
           "transaction owner PID {} is still alive; stop that Agent before recovery",
           t.other_.pid);
     }},
    {"OtherInstance",
     [](RecoveryTest& t) { t.plantWritten([](tx::Journal& j) { j.Settings.Prefix += "/other"; }); },
     [](RecoveryTest&) { return std::string("journal belongs to a different Nginx instance"); }},
    {"OtherVersion", [](RecoveryTest& t) { t.plantWritten([](tx::Journal& j) { j.Version = 2; }); },
     [](RecoveryTest&) { return std::string("unsupported transaction journal"); }},
    {"ChangedOutside",
     [](RecoveryTest& t) {
       // The edit has to follow plantWritten, so that the key matches neither the snapshot nor
       // AfterHash and recovery cannot tell whose content it would overwrite.
       t.plantWritten();
       korvane::testing::writeAll(t.files_.key, "edited by hand\n");
     },
     [](RecoveryTest& t) {
       return t.files_.key + " changed outside this transaction; automatic recovery refused";
     }},
    {"PlantedPath",
     [](RecoveryTest& t) {
       // The digest in the journal matches the victim's content, so a check of content alone would
       // pass and "planted" would replace "precious". Only the path gives it away.
       korvane::testing::writeAll(t.victim(), "precious\n");
       t.plantWritten([&](tx::Journal& j) {
         j.Files[1] = {t.victim(), "planted\n", 0644, true, util::digestText("precious\n"), true};
       });
     },
     [](RecoveryTest& t) { return "journal names a file outside this binding: " + t.victim(); }},
    {"PlantedBackupDir",
     [](RecoveryTest& t) {
       t.plantWritten([](tx::Journal& j) { j.BackupDir = "/root/.ssl-backup-1"; });
     },
     [](RecoveryTest&) {
       return std::string("journal names a foreign backup directory: /root/.ssl-backup-1");
     }},
};

class RefusalTest : public RecoveryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, LeavesEverythingAsItWas) {
  GetParam().plant(*this);
  // An ASSERT that fails inside plant returns from the lambda only, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  // Read after planting, so the baseline is the interrupted state with the new certificate, not
  // the state before the deployment.
  const std::string cert = readAll(files_.cert), key = readAll(files_.key);
  const std::string journal = readAll(tx::lockJournalPath(settings_));
  const std::string victimBefore = readAll(victim());

  auto st = RecoverNginx(settings_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), GetParam().message(*this));
  EXPECT_TRUE(pathExists(lockDir()));
  EXPECT_EQ(readAll(tx::lockJournalPath(settings_)), journal);
  EXPECT_EQ(readAll(files_.cert), cert);
  EXPECT_EQ(readAll(files_.key), key);
  EXPECT_EQ(readAll(victim()), victimBefore);
  // The refusal must come before nginx is run at all.
  EXPECT_EQ(wrapper_.calls("test"), 0);
  EXPECT_EQ(wrapper_.calls("reload"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// The operator learns which lock it is and the command that settles it.
TEST_F(RecoveryTest, StartLogsWhatNeedsAttentionAndGoesOn) {
  // A lock with no journal is a case recovery refuses, so the start has something to report; it
  // must log it, return normally and leave the lock.
  ASSERT_TRUE(tx::createLockDir(lockDir()));
  agent::testing::CapturedLog log;
  recoverNginxInstances();
  EXPECT_THAT(log.text(),
              HasSubstr("[nginx] recovery requires attention: lock " + lockDir() +
                        " has no durable journal; inspect it manually, then remove it with "
                        "`korvane nginx-recover --nginx-binary " +
                        settings_.Binary + " --nginx-config " + settings_.Config +
                        " --nginx-prefix " + settings_.Prefix + " --verify-address " +
                        settings_.VerifyAddress + "` after stopping the previous Agent\n"));
  EXPECT_TRUE(pathExists(lockDir()));
}

TEST(NginxRecoverCommand, QuotesWhatTheShellWouldSplit) {
  // The empty prefix drops --nginx-prefix altogether instead of passing an empty argument, and the
  // address is left bare because nothing in it needs quoting.
  EXPECT_EQ(nginxRecoverCommand({"/opt/my nginx/nginx", "/opt/my nginx/nginx.conf", "",
                                 "127.0.0.1:8443"}),
            "korvane nginx-recover --nginx-binary '/opt/my nginx/nginx' --nginx-config "
            "'/opt/my nginx/nginx.conf' --verify-address 127.0.0.1:8443");
}

// Journals of the managed directory: the agent's snippets and certificate
// versions, and the configuration files the instance's scan saw.
TEST(ManagedJournalTargets, OnlyManagedFilesAndScannedConfigurations) {
  agent::testing::InTempDir cwd;
  ASSERT_TRUE(config::InitConfig());
  const NginxSettings s{"/opt/nginx/sbin/nginx", "/opt/nginx/conf/nginx.conf", "/opt/nginx",
                        "127.0.0.1:443"};
  const std::string managed = nginxManagedDir(s);
  const std::string site = "/opt/nginx/conf/sites/a.conf";
  // Registers the instance and one scanned site. That scan is the only reason a.conf is accepted
  // below, while nginx.conf, which no scan names, is refused.
  ASSERT_TRUE(updateNginxRegistry([&](nginxRegistry& r) -> Status {
    r.Instances[nginxInstanceID(s)] = s;
    nginxScanRecord rec;
    rec.Site.InstanceID = nginxInstanceID(s);
    rec.Site.ConfigPath = site;
    r.Scans["site1"] = rec;
    return {};
  }));
  auto journal = [&](std::vector<std::string> paths, std::string backupDir) {
    tx::Journal j;
    j.Domain = "a.test";
    j.Settings = s;
    j.BackupDir = std::move(backupDir);
    for (auto& p : paths) j.Files.push_back({std::move(p), "", 0644, true, "", true});
    return j;
  };
  const std::string backups = managed + "/backups/.ssl-backup-7";
  const std::string version = managed + "/certs/0123456789abcdef/v3/";
  struct Case {
    std::vector<std::string> paths;
    std::string backupDir;
    std::string error;  // empty: accepted
  };
  // The last row names an accepted file, but its backup directory sits directly in the managed
  // directory instead of under backups, so the journal is not taken for a managed one and the
  // error names the domain, not a file.
  const std::vector<Case> cases = {
      {{version + "fullchain.pem", version + "privkey.pem",
        managed + "/sites/0123456789abcdef.conf", site},
       backups,
       ""},
      {{managed + "/acme/.well-known/acme-challenge/tok"},
       backups,
       "journal names a file outside this binding: " + managed +
           "/acme/.well-known/acme-challenge/tok"},
      {{version + "other.pem"},
       backups,
       "journal names a file outside this binding: " + version + "other.pem"},
      {{managed + "/certs/x/latest/privkey.pem"},
       backups,
       "journal names a file outside this binding: " + managed + "/certs/x/latest/privkey.pem"},
      {{"/opt/nginx/conf/nginx.conf"},
       backups,
       "journal names a file outside this binding: /opt/nginx/conf/nginx.conf"},
      {{version + "privkey.pem"},
       managed + "/.ssl-backup-7",
       "journal names no binding of this instance: a.test"},
  };
  for (const auto& c : cases) {
    auto st = checkInstanceJournal(journal(c.paths, c.backupDir), s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.paths.front();
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvane::nginx
