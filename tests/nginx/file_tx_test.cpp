// The file-change transaction on hostile ground: journals planted by another
// account, files owned by service accounts, and a disk that fills up.
#include "tx/backup_dirs.h"
#include "tx/file_tx.h"

#include <fcntl.h>
#include <sys/types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/deploy_errors.h"
#include "nginx/deploy/transaction.h"
#include "platform/env.h"
#include "pem/pem_deploy.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/nginx_owner_process.h"
#include "support/temp_dir.h"
#include "tx/journal.h"
#include "tx/lock_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using korvane::testing::readAll;
using korvane::testing::TestCert;
using korvane::testing::writeAll;
using ::testing::HasSubstr;

// Runs certificate deployment, rollback and recovery on real files as root, with stub runners and
// verifiers deciding whether a reload succeeds. A transaction takes a lock directory whose path
// derives from the service settings, and a journal describes the files to put back. The tests
// break that sequence at chosen points, by refusing a reload, planting a journal or filling the
// disk, then check contents, owners, modes and whether the lock remains. Fixtures build on
// FileTxTest, and each derived SetUp has to stop when the base one has skipped.
constexpr uint32_t kNobody = 65534;

struct Owner {
  uint32_t uid, gid, mode;
  bool operator==(const Owner&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; {1, 4, 0640}
// prints as 1:4 640.
void PrintTo(const Owner& o, std::ostream* os) {
  *os << o.uid << ":" << o.gid << " " << std::oct << o.mode;
}

Owner ownerOf(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target. On failure the result is 0:0 with mode
  // 0, which equals none of the expected owners, as their modes are nonzero.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type and keeps permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

void setOwner(const std::string& path, const Owner& o) {
  // Owner first, then mode, because changing the owner can clear set-id bits.
  ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

// A certificate, key and service configuration in a directory of their own,
// changed through the binding flavour with a runner and verifier of the
// test's choosing.
class FileTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners of other accounts need root";
    // Other accounts need to pass through this directory: the planted-journal tests work beneath
    // it as nobody.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    useDir(tmp_.path() + "/tls");
  }

  // Can be called again to move a test elsewhere, as FullDisk does. The paths and settings_ change
  // together, because the lock path is derived from settings_ and has to belong to the same files.
  void useDir(const std::string& dir) {
    fs::create_directories(dir);
    cert_ = dir + "/site.crt";
    key_ = dir + "/site.key";
    config_ = dir + "/svc.conf";
    writeAll(cert_, oldCert_.chainPem(ca_));
    writeAll(key_, oldCert_.keyPem);
    writeAll(config_, "service configuration\n");
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
    settings_ = {"/bin/true", config_, "", "127.0.0.1:9"};
  }

  db::Certificate record(const TestCert& c) const {
    db::Certificate r;
    r.Domain = "example.test";
    r.CertPath = cert_;
    r.KeyPath = key_;
    r.PublicKey = c.chainPem(ca_);
    r.PrivateKey = c.keyPem;
    return r;
  }

  // The verifier here accepts everything, so a failed deployment comes from the runner or the file
  // system.
  Result<std::string> deploy(const NginxRunner& runner) {
    return deployNginxTransaction(settings_, std::nullopt, record(newCert_), runner, served_);
  }

  Status recover() {
    // Both checks accept whatever they are given, so the outcome of recovery rests on the journal
    // and the files on disk.
    const tx::RecoveryChecks checks{.sameInstance = [](const NginxSettings&) { return true; },
                                    .targets = [](const tx::Journal&) { return Status{}; }};
    auto done = tx::recoverFileTx(settings_, checks, okRunner_, served_);
    if (!done) return fail(done.error());
    return {};
  }

  // Looks in the certificate's own directory. Backup directories whose journal does not load are
  // passed over, so the count is of readable journals.
  std::vector<tx::Journal> backupJournals() const {
    std::vector<tx::Journal> out;
    for (const auto& e : fs::directory_iterator(platform::dirName(cert_)))
      if (e.path().filename().string().starts_with(tx::kBackupDirPrefix))
        if (auto j = tx::loadJournal((e.path() / tx::kJournalFile).string())) out.push_back(*j);
    return out;
  }

  static Status ok(const NginxSettings&, const std::string&) { return {}; }

  korvane::testing::TempDir tmp_;
  // Declared before the two leaves, whose initializers take its address. Both leaves name the same
  // domain, so only their contents tell which one is in place.
  TestCert ca_ = korvane::testing::makeCA();
  TestCert oldCert_ = korvane::testing::makeLeaf({"example.test"}, &ca_);
  TestCert newCert_ = korvane::testing::makeLeaf({"example.test"}, &ca_);
  std::string cert_, key_, config_;
  NginxSettings settings_;
  NginxRunner okRunner_ = ok;
  NginxVerifier served_ = [](const NginxSettings&, const std::string&, const std::string&) {
    return Status{};
  };
};

// --- Owners and modes ------------------------------------------------------

struct OwnerCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  Owner cert, key;
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class KeepsOwners : public FileTxTest, public ::testing::WithParamInterface<OwnerCase> {
 protected:
  void SetUp() override {
    FileTxTest::SetUp();
    // A skip in the base SetUp returns only from that function. Going on would call chown with
    // empty paths.
    if (IsSkipped()) return;
    setOwner(cert_, GetParam().cert);
    setOwner(key_, GetParam().key);
  }
  void expectOwners() {
    EXPECT_EQ(ownerOf(cert_), GetParam().cert);
    EXPECT_EQ(ownerOf(key_), GetParam().key);
  }
};

TEST_P(KeepsOwners, AcrossDeployment) {
  auto fp = deploy(okRunner_);
  ASSERT_TRUE(fp) << fp.error().text();
  // The new key proves that the file was really replaced, so the owner check that follows is not
  // passing on an untouched file.
  EXPECT_EQ(readAll(key_), newCert_.keyPem);
  expectOwners();
}

TEST_P(KeepsOwners, AcrossRollback) {
  int reloads = 0;
  auto fp = deploy([&](const NginxSettings&, const std::string& action) -> Status {
    // Only the first reload fails. The rollback reloads again with the old files, and that one has
    // to succeed for the error to say they were restored. The counter moves on reload actions
    // alone, as the comparison comes first.
    if (action == "reload" && ++reloads == 1) return fail("reload refused");
    return {};
  });
  ASSERT_FALSE(fp);
  EXPECT_THAT(fp.error().text(), HasSubstr("previous files restored"));
  EXPECT_EQ(readAll(key_), oldCert_.keyPem);
  expectOwners();
}

// The rollback finds the certificate edited and leaves it all to recovery;
// once the edit is undone (in place), recovery writes the old files back.
TEST_P(KeepsOwners, AcrossRecovery) {
  const std::string newChain = newCert_.chainPem(ca_);
  auto fp = deploy([&](const NginxSettings&, const std::string& action) -> Status {
    if (action != "reload") return {};
    // Truncating in place keeps the file's owner and mode. The temporary stream closes at the end
    // of the statement, so the edit is on disk before the rollback looks at the file.
    std::ofstream(cert_, std::ios::trunc) << "edited meanwhile\n";
    return fail("reload refused");
  });
  ASSERT_FALSE(fp);
  // The lock left behind marks the transaction as unfinished and is what recovery starts from.
  ASSERT_TRUE(fs::exists(tx::lockDirPath(settings_)));
  // Puts back exactly the bytes the deployment had written, so the certificate no longer counts as
  // edited.
  std::ofstream(cert_, std::ios::trunc) << newChain;
  auto st = recover();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readAll(cert_), oldCert_.chainPem(ca_));
  EXPECT_EQ(readAll(key_), oldCert_.keyPem);
  expectOwners();
}

INSTANTIATE_TEST_SUITE_P(
    FileTx, KeepsOwners,
    ::testing::Values(OwnerCase{"ServiceAccount", {kNobody, kNobody, 0644}, {kNobody, kNobody, 0600}},
                      // A key that a group reads, owned by an account whose own group differs.
                      OwnerCase{"KeyReadByAGroup", {0, 0, 0644}, {1, 4, 0640}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AtomicReplacement, NeverLeavesSetIdBits) {
  korvane::testing::TempDir tmp;
  const std::string target = tmp.path() + "/cert.pem";
  // A private file gets only the owner's bits of the mode asked for: 04755 becomes 0700, losing
  // the set-user-id bit as well as group and other access.
  ASSERT_TRUE(util::replaceAtomicACL(target, "new\n", 04755, util::newFilePrivate));
  EXPECT_EQ(korvane::testing::modeOf(target), 0700u);  // private: owner bits only
  // Now the file being replaced carries both set-id bits, which must not pass to its successor.
  ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
  ASSERT_TRUE(util::replaceAtomicACL(target, "again\n", 0644, util::newFilePrivate));
  EXPECT_EQ(korvane::testing::modeOf(target) & 07000, 0u);
}

// --- Planted journals ------------------------------------------------------

// A PEM service whose configuration lies in a directory that another
// account owns: that account can make the lock directory and journal.
class PlantedJournal : public FileTxTest {
 public:
  // The members are public because the plant functions are lambdas outside the class that work on
  // the fixture.
  void SetUp() override {
    FileTxTest::SetUp();
    if (IsSkipped()) return;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    svcDir_ = tmp_.path() + "/svc";
    fs::create_directories(svcDir_);
    // Nobody can now create entries beside the configuration, while the certificate and key stay
    // in a directory of root's.
    ASSERT_EQ(::chown(svcDir_.c_str(), kNobody, kNobody), 0);
    binding_.Domain = "example.test";
    binding_.Mode = agent::kServiceModePem;
    binding_.VerifyAddress = "127.0.0.1:9";
    binding_.ConfigPath = svcDir_ + "/svc.conf";
    binding_.CertPath = cert_;
    binding_.KeyPath = key_;
    // Check and reload succeed whenever they run, so a refusal can only come from how the lock and
    // journal are judged.
    binding_.Check = {"/bin/true", {}, ""};
    binding_.Reload = {"/bin/true", {}, ""};
    writeAll(binding_.ConfigPath, "service configuration\n");
    // Computed last, since the path depends on the binding fields set above.
    lock_ = tx::lockDirPath(pem::pemInstance(agent::pemSettings(binding_)));
    before_ = readAll(cert_);
  }

  // The journal a transaction of this service would leave, restoring
  // chosen bytes into the certificate path as a set-user-id file.
  std::string journalText() const {
    // Made to look genuine: the writer is no longer running, domain and settings are the service's
    // own, and the digest is that of the current certificate. That leaves the ownership and modes
    // of lock and journal as grounds for refusal.
    tx::Journal j{
        .PID = korvane::testing::deadPid(),
        .Domain = binding_.Domain,
        .Settings = pem::pemInstance(agent::pemSettings(binding_)),
        .State = tx::txstate::kPrepared,
        .BackupDir = platform::dirName(cert_) + "/.ssl-backup-1",
        .CreatedAt = platform::now(),
        .Files = {{cert_, "#!/bin/sh\nplanted\n", 04755, true, util::digestText(before_), true}}};
    return toJson(j).dump(2);
  }

  // Runs a shell line as nobody (no groups), with text on its input.
  void asNobody(const std::string& line, const std::string& input = "") {
    platform::RunOptions run;
    // The argument after the script becomes $0 and lock_ becomes $1, so scripts can quote "$1" and
    // need no path pasted in. The ids repeat kNobody as text and have to change along with it.
    run.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "/bin/sh",          "-c",            line,            "sh",
                lock_};
    run.input = input;
    run.timeout = std::chrono::seconds(10);
    auto r = platform::runProcess(run);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->exitCode, 0) << r->output;
  }

  std::string svcDir_, lock_, before_;
  agent::ServiceBinding binding_;
};

struct Plant {
  const char* name;
  std::function<void(PlantedJournal&)> plant;
  // Tells the cases apart: a refusal for some other reason would fail the test.
  const char* refusal;  // part of the error
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

class PlantedJournals : public PlantedJournal, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedJournals, AreRefusedWithNothingRestored) {
  GetParam().plant(*this);
  // Makes sure the planting worked; without a journal in place the checks below would prove
  // nothing.
  ASSERT_TRUE(fs::exists(lock_ + "/journal.json"));
  auto st = pem::recoverPemService(binding_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(GetParam().refusal));
  EXPECT_EQ(readAll(cert_), before_);
  EXPECT_EQ(ownerOf(cert_), (Owner{0, 0, 0644}));
  // A refusal leaves the lock where it is as well as the certificate.
  EXPECT_TRUE(fs::exists(lock_));
}

INSTANTIATE_TEST_SUITE_P(
    FileTx, PlantedJournals,
    ::testing::Values(
        Plant{"LockAndJournalOfAnotherAccount",
              [](PlantedJournal& t) {
                // Mode 0700 closes the directory to others, so its owner is the only thing wrong
                // with it.
                t.asNobody("mkdir -m 0700 \"$1\" && cat > \"$1/journal.json\"", t.journalText());
              },
              "not to this agent"},
        Plant{"JournalOfAnotherAccountInAnOpenLock",
              [](PlantedJournal& t) {
                ASSERT_TRUE(tx::createLockDir(t.lock_));
                // Opened up so that nobody can write inside a lock that root owns. The journal has
                // a foreign owner too, but the expected text is about write access, so the open
                // directory is what gets reported.
                ASSERT_EQ(::chmod(t.lock_.c_str(), 0777), 0);
                t.asNobody("umask 077 && cat > \"$1/journal.json\"", t.journalText());
              },
              "writable by other accounts"},
        Plant{"OwnJournalOthersMayWrite",
              [](PlantedJournal& t) {
                ASSERT_TRUE(tx::createLockDir(t.lock_));
                writeAll(t.lock_ + "/journal.json", t.journalText());
                // Owner and directory are right here; the journal's own mode is the only
                // objection.
                ASSERT_EQ(::chmod((t.lock_ + "/journal.json").c_str(), 0666), 0);
              },
              "writable by other accounts"},
        Plant{"OwnLockWithAJournalOfAnotherAccount",
              [](PlantedJournal& t) {
                ASSERT_TRUE(tx::createLockDir(t.lock_));
                writeAll(t.lock_ + "/journal.json", t.journalText());
                // The reverse case: root wrote the content and only the owner has changed.
                ASSERT_EQ(::chown((t.lock_ + "/journal.json").c_str(), kNobody, kNobody), 0);
              },
              "not to this agent"}),
    [](const auto& p) { return std::string(p.param.name); });

// A journal of our own still restores only permission bits.
TEST_F(PlantedJournal, ModesFromAJournalLoseSetIdBits) {
  ASSERT_TRUE(tx::createLockDir(lock_));
  writeAll(lock_ + "/journal.json", journalText());
  // Set explicitly so that the journal passes the mode check whatever the umask is.
  ASSERT_EQ(::chmod((lock_ + "/journal.json").c_str(), 0600), 0);
  auto st = pem::recoverPemService(binding_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readAll(cert_), "#!/bin/sh\nplanted\n");
  // The journal asks for 04755. Its content is restored but the set-user-id bit is not.
  EXPECT_EQ(ownerOf(cert_).mode & 07000, 0u);
  EXPECT_EQ(ownerOf(cert_).uid, 0u);
  EXPECT_FALSE(fs::exists(lock_));
}

// --- A full disk -----------------------------------------------------------

// Fills the file system the moment the transaction stages its first
// certificate file, so that write fails for want of space and everything
// after it runs on a full disk.
class FillingEnv : public korvane::testing::FaultEnv {
 public:
  explicit FillingEnv(std::string dir) : dir_(std::move(dir)) {}
  Result<std::unique_ptr<platform::WritableFile>> createExclusive(const std::string& path,
                                                                  uint32_t mode) override {
    // Paths are compared as text, so dir_ has to be spelled just as the transaction spells it,
    // with no trailing slash.
    if (armed_ && platform::dirName(path) == dir_ &&
        platform::baseName(path).starts_with(".ssl-stage-")) {
      // Fires once, so stage files created later do not fill the disk again.
      armed_ = false;
      fill();
    }
    return FaultEnv::createExclusive(path, mode);
  }
  void fill() const {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Gives up quietly. The deployment would then have space and succeed, which the test reports
    // as a failure.
    if (fd < 0) return;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Whole blocks stop fitting before the last bytes are gone; single bytes use up the rest.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  bool armed_ = true;
};

class FullDisk : public FileTxTest {
 protected:
  void SetUp() override {
    FileTxTest::SetUp();
    if (IsSkipped()) return;
    mnt_ = tmp_.path() + "/mnt";
    fs::create_directories(mnt_);
    // A small file system of its own, so filling it never touches the host's disk.
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); the full-disk case is not tested";
    // Set only once the mount has worked, because TearDown also runs after a skip and must not
    // unmount what was never mounted.
    mounted_ = true;
    useDir(mnt_);
  }
  void TearDown() override {
    // Detaching works even if something still has a file open. It happens before tmp_ is
    // destroyed, so that cleanup does not run into a live mount.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AFailedFirstWriteChangesNothingAndFreesTheLock) {
  const std::string oldChain = readAll(cert_);
  Result<std::string> fp;
  {
    // Declared before the scope that installs it, so it outlives its use. The block ends before
    // the checks, which run in the normal environment.
    FillingEnv full(mnt_);
    platform::ScopedEnv use(full);
    fp = deploy(okRunner_);
  }
  ASSERT_FALSE(fp);
  // The reported reason has to be the failed write that started it all, not something from the
  // rollback.
  EXPECT_EQ(agent::reasonCodeFor(fp.error()), agent::reason::kWriteFailed) << fp.error().text();
  EXPECT_THAT(fp.error().text(), HasSubstr("previous files restored"));
  EXPECT_EQ(readAll(cert_), oldChain);
  EXPECT_EQ(readAll(key_), oldCert_.keyPem);
  EXPECT_FALSE(fs::exists(tx::lockDirPath(settings_)));
  auto journals = backupJournals();
  ASSERT_EQ(journals.size(), 1u);
  // The rolled-back state was recorded while the disk was still full.
  EXPECT_EQ(journals[0].State, tx::txstate::kRolledBack);

  // Only the space is given back. The retry then has to succeed with no recovery in between, which
  // shows that the failed run left nothing in the way.
  fs::remove(mnt_ + "/filler");
  auto again = deploy(okRunner_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readAll(key_), newCert_.keyPem);
}

}  // namespace
}  // namespace korvane::nginx
