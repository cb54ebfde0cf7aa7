// nginx-recover, nginx-backups and nginx-rollback in-process, and the real
// program finishing a deployment that was killed: through nginx-recover and
// when the daemon starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/child_process.h"
#include "cli/cli_fixture.h"
#include "nginx/recovery_fixture.h"
#include "platform/process.h"
#include "support/mirvo/mirvo_double.h"
#include "support/wait_until.h"
#include "tx/journal.h"
#include "tx/lock_dir.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CliTest;
using ::testing::HasSubstr;

// The whole standard output expected when recovery tested the configuration and also checked the
// served certificate. The tests compare it exactly, so a wording change in the command has to be
// made here too.
constexpr const char* kRecovered = "事务恢复已完成；Nginx 配置与 TLS 已核验。\n";
// Expected when the instance has no lock to recover. It is compared both with the in-process
// command and with the real program.
constexpr const char* kNothingToRecover =
    "没有需要恢复的中断事务：未改动任何文件，也未做任何核验。\n";

// Runs the commands in-process through execute() against one saved binding, b1 for a.test. The
// base class is constructed before the members, which is why path() can already be used in the
// initialiser of settings_.
class NginxRecoveryCommandTest : public CliTest {
 protected:
  // The base set-up runs first, then the directories, and the registry entry comes last. The
  // certificate and key files named by the binding are not created, just the directory that holds
  // them.
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(path("certs"));
    fs::create_directories(path("prefix"));
    agent::testing::writeText(path("nginx.conf"), "events {}\n");
    // The instance ID is computed from the same settings_ that the tests later use for the lock
    // and the journals, so binding, lock and journal all refer to one instance.
    binding_ = {.ID = "b1",
                .Domain = "a.test",
                .InstanceID = nginx::nginxInstanceID(settings_),
                .Mode = "https",
                .ConfigPath = settings_.Config,
                .Settings = settings_,
                .CertPath = path("certs/a.crt"),
                .KeyPath = path("certs/a.key")};
    // A fatal failure in SetUp keeps the test body from running, so no test works without its
    // binding.
    ASSERT_TRUE(nginx::saveNginxBinding(binding_));
  }

  nginx::NginxSettings settings_{"/usr/sbin/nginx", path("nginx.conf"), path("prefix"),
                                 "127.0.0.1:8443"};
  nginx::NginxBinding binding_;
};

TEST_F(NginxRecoveryCommandTest, RollbackWithoutAcceptReadsNothing) {
  // The registry is made unparsable on purpose. If the command read it before looking for
  // --accept, the error would be about the JSON and not the request to check the backups first.
  agent::testing::writeText(path("config/nginx-bindings.json"), "not json");
  auto r = execute({"nginx-rollback", "--domain", "a.test", "--backup", ".ssl-backup-1"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "请用 nginx-backups 检查备份后传 --accept");
  EXPECT_EQ(r.out, "");
}

TEST_F(NginxRecoveryCommandTest, RollbackNeedsTheBackupFlag) {
  // --accept is present, so the missing --backup is what stops the command.
  auto r = execute({"nginx-rollback", "--domain", "a.test", "--accept"});
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().text(), HasSubstr("--backup is required"));
}

TEST_F(NginxRecoveryCommandTest, RollbackOfAnInvalidIdFails) {
  // The ID climbs out of the certificate directory with "../". It must be refused as an ID, before
  // it is used as a path, and with --accept given no earlier check hides that.
  auto r =
      execute({"nginx-rollback", "--domain", "a.test", "--backup", "../.ssl-backup-1", "--accept"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "invalid backup ID");
  EXPECT_EQ(r.out, "");
}

TEST_F(NginxRecoveryCommandTest, BackupsOfABindingWithoutAnyPrintAnEmptyList) {
  // The certs directory exists but holds no backup. That is a success with an empty JSON list, so
  // a caller can parse the output either way.
  auto r = execute({"nginx-backups", "--domain", "a.test"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(NginxRecoveryCommandTest, BackupsOfAnUnknownDomainFailWithoutTheUsage) {
  auto unknown = execute({"nginx-backups", "--domain", "b.test"});
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().text(), "no authorized binding");
  // Compared in full: the error is a single line, with no usage text after it.
  EXPECT_EQ(unknown.err, "Error: no authorized binding\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(NginxRecoveryCommandTest, BackupsPrintTheirSummaries) {
  // The backup sits beside the certificate, and its directory name is what the listing returns as
  // "id", the value that nginx-rollback takes as --backup.
  const std::string dir = path("certs/.ssl-backup-42");
  fs::create_directories(dir);
  // The half second in CreatedAt checks the fraction: 500 ms must print as ".5Z", without trailing
  // zeros, after 03:04:05.
  tx::Journal j{
      .Domain = "a.test",
      .Settings = settings_,
      .State = "committed",
      .BackupDir = dir,
      .CreatedAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 500ms};
  ASSERT_TRUE(tx::persistJournal(j, false));

  auto r = execute({"nginx-backups", "--domain", "a.test", "--binding-id", "b1"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \".ssl-backup-42\",\n    \"createdAt\": "
            "\"2026-01-02T03:04:05.5Z\",\n    \"state\": \"committed\",\n    \"domain\": "
            "\"a.test\"\n  }\n]\n");
}

TEST_F(NginxRecoveryCommandTest, RecoverWithNothingToDoSaysSo) {
  auto r = execute(
      {"nginx-recover", "--nginx-config", settings_.Config, "--nginx-prefix", settings_.Prefix});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.out, kNothingToRecover);
}

TEST_F(NginxRecoveryCommandTest, RecoverPassesARefusalOn) {
  // The lock path comes from the unchanged settings_, so the command finds this lock; the mismatch
  // is in the journal inside it.
  const std::string lock = tx::lockDirPath(settings_);
  ASSERT_TRUE(tx::createLockDir(lock));
  tx::Journal j{.Domain = "a.test", .Settings = settings_, .State = "written"};
  // Changes the journal's copy alone. Its prefix now ends in "/other", which is enough to make it
  // another instance's journal.
  j.Settings.Prefix += "/other";
  ASSERT_TRUE(util::writeLocalJSON(lock + "/journal.json", tx::toJson(j)));
  auto r = execute(
      {"nginx-recover", "--nginx-config", settings_.Config, "--nginx-prefix", settings_.Prefix});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "journal belongs to a different Nginx instance");
  EXPECT_EQ(r.out, "");
  // A refusal must leave the journal where it is, since it is the record a later recovery needs.
  EXPECT_TRUE(fs::exists(lock + "/journal.json"));
}

// A lock whose transaction stopped before its journal was durable is the
// operator's to remove: the command removes it and says what it removed.
TEST_F(NginxRecoveryCommandTest, RecoverRemovesALockWithoutJournalAndSaysWhat) {
  const std::string lock = tx::lockDirPath(settings_);
  ASSERT_TRUE(tx::createLockDir(lock));
  // Both leftovers are written before the lock is backdated. Adding an entry to a directory renews
  // its modification time, so the opposite order would make the lock look fresh and the command
  // would keep it. One hour is well past the five minutes for which a lock counts as possibly
  // starting.
  agent::testing::writeText(lock + "/journal.reserve", "");
  agent::testing::writeText(lock + "/.ssl-stage-7", "{");
  // Left long enough that no deployment is still starting.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto r = execute(
      {"nginx-recover", "--nginx-config", settings_.Config, "--nginx-prefix", settings_.Prefix});
  ASSERT_TRUE(r.status) << r.status.error().text();
  // The list names the contents first and the lock directory last. The two files are expected in
  // name order, although they were created the other way round.
  EXPECT_EQ(r.out, "事务在日志持久化之前中断，尚未改动证书或配置文件；已删除它留下的锁：\n  " +
                       lock + "/.ssl-stage-7\n  " + lock + "/journal.reserve\n  " + lock + "\n");
  EXPECT_FALSE(fs::exists(lock));
}

// The real program against a deployment that died after its reload.
class RecoveryBinaryTest : public nginx::testing::RecoveryFixture {
 protected:
  void SetUp() override {
    RecoveryFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* d : {"bin", "home", "tmp"}) fs::create_directories(home_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
  }

  std::string bin() const { return home_.path() + "/bin/korvane"; }
  // Home and temporary directory lie inside home_, which keeps the program's files there apart
  // from the user's. The daemon test passes the same environment, so the daemon sees what
  // "activate" left behind.
  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path() + "/home", "TMPDIR=" + home_.path() + "/tmp", "NO_COLOR=1",
            "PATH=/usr/bin:/bin"};
  }

  // Runs the copied program to its end, with a limit of 60 seconds. The two streams stay separate
  // so that tests can compare each one exactly. If the program can't be run, the test is marked
  // failed and an empty result is returned, which callers can still inspect.
  platform::RunResult run(std::vector<std::string> args) {
    platform::RunOptions o;
    o.argv = {bin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = fs::current_path().string();
    o.mergeStderr = false;
    o.timeout = 60s;
    o.environment = environment();
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // A forked copy of this test deploys the new certificate and is killed
  // right after nginx reloaded it.
  void crashAfterReload() {
    // The crash happens in a child process, so the test survives it and can examine what is left
    // on disk.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Passes each action to the real nginx runner and kills the process after "reload" has been
      // carried out. SIGKILL can't be caught, so no destructor or clean-up runs and the lock and
      // journal stay. If the deployment returns without a reload, the child leaves through _exit,
      // which skips the test program's exit handlers, and the signal check in the parent fails.
      auto runner = [](const nginx::NginxSettings& s, const std::string& action) {
        auto st = nginx::runNginx(s, action);
        if (action == "reload") ::raise(SIGKILL);
        return st;
      };
      (void)nginx::deployNginxTransaction(settings_, std::nullopt, record(newCert_), runner,
                                          nginx::testing::quickVerify);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(nginx::testing::pathExists(lockDir()));
    // Shows that nginx serves the new certificate at this point. Without it, finding the old one
    // after recovery would not prove that anything was put back.
    ASSERT_TRUE(
        nginx::testing::quickVerify(settings_, kDomain, nginx::testing::fingerprintOf(newCert_)));
  }

  // The killed deployment was not committed, so recovery means going back: old certificate in
  // place, lock gone, and the one backup journal marked "recovered". The size is asserted first
  // because the next line reads element 0.
  void expectRecovered() {
    expectInPlace(oldCert_);
    EXPECT_FALSE(nginx::testing::pathExists(lockDir()));
    auto journals = backupJournals();
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals[0].State, "recovered");
  }

  korvane::testing::TempDir home_;
};

TEST_F(RecoveryBinaryTest, RecoverCommandFinishesAKilledDeployment) {
  crashAfterReload();
  // An ASSERT inside crashAfterReload() leaves that helper and not the test, so each caller has to
  // stop here itself.
  if (HasFatalFailure()) return;
  auto r =
      run({"nginx-recover", "--nginx-binary", settings_.Binary, "--nginx-config", settings_.Config,
           "--nginx-prefix", settings_.Prefix, "--verify-address", settings_.VerifyAddress});
  ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, kRecovered);
  expectRecovered();
}

// A lock left without journal a moment ago may be a deployment that is
// starting: the command keeps it and says so once, not once per stream.
TEST_F(RecoveryBinaryTest, RecoverSaysOnceThatAFreshLockStays) {
  // The same situation as a lock without a journal that was left for an hour, except that this one
  // was made just now.
  const std::string lock = tx::lockDirPath(settings_);
  ASSERT_TRUE(tx::createLockDir(lock));
  auto r = run({"nginx-recover", "--nginx-binary", settings_.Binary, "--nginx-config",
                settings_.Config, "--nginx-prefix", settings_.Prefix, "--verify-address",
                settings_.VerifyAddress});
  EXPECT_EQ(r.exitCode, 1);
  // Both streams are joined before comparing. The message may arrive on either one, but a second
  // copy on the other would break the equality.
  EXPECT_EQ(r.output + r.errorOutput,
            "lock " + lock + " changed less than 5 minutes ago; a deployment may still be "
            "starting: run the recovery again later\n");
  EXPECT_TRUE(fs::exists(lock));
}

// Recovery claims only what it did: without a journal nothing was checked,
// and an instance that is not there is an error.
TEST_F(RecoveryBinaryTest, RecoverCommandClaimsOnlyWhatItDid) {
  struct Case {
    const char* name;
    std::string binary, config, prefix;
    int exitCode;
    std::string output;  // its start
  };
  // The first two rows name something that doesn't exist and must fail with the path in the
  // message. The expected text stops before the system's own reason, which is why it is compared
  // as a prefix.
  const std::vector<Case> cases = {
      {"nothing there", "/nonexistent/nginx", "/nonexistent/typo.conf", "/nonexistent", 1,
       "nginx binary: stat /nonexistent/nginx: "},
      {"a typo in the configuration", settings_.Binary, nginx_.config() + ".typo",
       settings_.Prefix, 1, "nginx config: stat " + nginx_.config() + ".typo: "},
      {"no interrupted transaction", settings_.Binary, settings_.Config, settings_.Prefix, 0,
       kNothingToRecover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"nginx-recover", "--nginx-binary", c.binary, "--nginx-config", c.config,
                  "--nginx-prefix", c.prefix, "--verify-address", settings_.VerifyAddress});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output << r.errorOutput;
    EXPECT_THAT(r.output, ::testing::StartsWith(c.output)) << r.errorOutput;
    // No row may contain the words for "has been verified", the success message included, because
    // none of the three runs checks anything.
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("已核验")));
  }
  // Counted over the three runs together: nginx was neither asked to test its configuration nor to
  // reload.
  EXPECT_EQ(wrapper_.calls("test") + wrapper_.calls("reload"), 0);
}

// The command prints only the checks the recovery made.
struct CheckedText {
  const char* name;
  // How the journal is altered after the crash: committed marks the transaction as finished, and
  // keepFingerprints set to false empties both the old and the new fingerprint.
  bool committed, keepFingerprints;
  const char* output;
};

class RecoveryTextTest : public RecoveryBinaryTest,
                         public ::testing::WithParamInterface<CheckedText> {};

TEST_P(RecoveryTextTest, RecoverCommandPrintsWhatItChecked) {
  const auto& c = GetParam();
  crashAfterReload();
  if (HasFatalFailure()) return;
  const std::string path = tx::lockJournalPath(settings_);
  // Starts from the journal that the killed deployment really left and changes just the fields of
  // the case, then stores it again for the command to find.
  auto j = tx::loadJournal(path);
  ASSERT_TRUE(j) << j.error().text();
  if (c.committed) j->State = tx::txstate::kCommitted;
  if (!c.keepFingerprints) j->OldFingerprint = j->Fingerprint = "";
  ASSERT_TRUE(tx::persistJournal(*j, true));
  auto r =
      run({"nginx-recover", "--nginx-binary", settings_.Binary, "--nginx-config", settings_.Config,
           "--nginx-prefix", settings_.Prefix, "--verify-address", settings_.VerifyAddress});
  ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, c.output);
  EXPECT_FALSE(nginx::testing::pathExists(lockDir()));
}

// Three of the four combinations. The fourth, not committed and with fingerprints, is the plain
// recovery tested above with kRecovered. A committed transaction isn't put back, so its
// configuration isn't tested again; without a fingerprint there is nothing to compare the served
// certificate with. The names become test names and so hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryTextTest,
    ::testing::Values(
        CheckedText{"PutBackWithoutFingerprint", false, false,
                    "事务恢复已完成；Nginx 配置已核验，未核验 TLS（没有可核验的证书指纹）。\n"},
        CheckedText{"Committed", true, true,
                    "事务恢复已完成；TLS 已核验，未重新核验 Nginx 配置（事务已提交）。\n"},
        CheckedText{"CommittedWithoutFingerprint", true, false,
                    "事务恢复已完成；未核验 Nginx 配置与 TLS（事务已提交，且没有可核验的证书指纹）。\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecoveryBinaryTest, DaemonRecoversAtStart) {
  auto server = korvane::testing::MirvoDouble::start();
  ASSERT_TRUE(server) << server.error().text();
  (*server)->acceptCode("AB12", {"kid-1", "secret-1", 5});
  // Pairs the program with the local double first, so that the daemon started below has an
  // activation to run with.
  auto paired = run({"activate", "--url", (*server)->url(), "--code", "AB12"});
  ASSERT_EQ(paired.exitCode, 0) << paired.errorOutput;
  crashAfterReload();
  if (HasFatalFailure()) return;

  const std::string out = home_.path() + "/daemon.out";
  // Uses the environment and working directory that run() used for "activate".
  testing::ChildProcess daemon({bin(), "daemon"}, environment(), fs::current_path().string(), out);
  ASSERT_TRUE(daemon.started());
  const std::string line = "[nginx] interrupted transaction recovered for " + nginx_.config() +
                           " (configuration tested, TLS verified)";
  // Polls the daemon's output every 50 ms for up to 60 seconds. The outcome isn't checked here: if
  // the line never comes, the HasSubstr check below fails and shows the output that was there.
  korvane::testing::waitUntil(
      [&] { return korvane::testing::readAll(out).find(line) != std::string::npos; }, 60s, 50ms);
  // The daemon must also end cleanly on SIGTERM, with status 0 within 15 seconds, after having
  // done a recovery at its start.
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(15s), 0);
  EXPECT_THAT(korvane::testing::readAll(out), HasSubstr(line));
  expectRecovered();
}

}  // namespace
}  // namespace korvane::cli
