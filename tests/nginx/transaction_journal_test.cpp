#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "nginx/deploy/journal.h"
#include "nginx/deploy/journal_file.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/deploy/transaction.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/cert_factory.h"
#include "support/fake_processes.h"
#include "support/file_helpers.h"
#include "support/nginx_owner_process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using testing::CertSpec;
using ::testing::ElementsAre;
using testing::TestCert;

nginxJournal sampleJournal() {
  nginxJournal j;
  j.PID = 4242;
  j.Domain = "example.test";
  j.Settings = {"/opt/nginx/sbin/nginx", "/opt/nginx/conf/nginx.conf", "/opt/nginx",
                "127.0.0.1:8443"};
  j.State = "written";
  j.BackupDir = "/opt/nginx/certs/.ssl-backup-123";
  j.CreatedAt =
      platform::TimePoint(std::chrono::seconds(1'800'000'000) + std::chrono::microseconds(250'000));
  j.OldFingerprint = std::string(64, 'a');
  j.Fingerprint = std::string(64, 'b');
  j.Files = {{"/opt/nginx/certs/site.crt", std::string("old\0chain", 9), 0644, true,
              std::string(64, 'c'), true},
             {"/opt/nginx/certs/site.key", "", 0600, false, std::string(64, 'd'), true}};
  return j;
}

TEST(NginxJournal, JsonKeepsFieldOrderAndEncodesContent) {
  const auto json = toJson(sampleJournal());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("version", "pid", "domain", "settings", "state", "backupDir",
                                "createdAt", "oldFingerprint", "fingerprint", "files"));
  EXPECT_EQ(json["createdAt"], "2027-01-15T08:00:00.25Z");
  EXPECT_EQ(json["settings"]["VerifyAddress"], "127.0.0.1:8443");
  EXPECT_EQ(json["files"][0]["data"], "b2xkAGNoYWlu");
  EXPECT_EQ(json["files"][0]["mode"], 420);
  EXPECT_FALSE(json["files"][1].contains("data"));
  EXPECT_EQ(json["files"][1]["mode"], 384);

  auto back = decodeNginxJournal(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(toJson(*back), json);
  EXPECT_EQ(back->Files[0].Data, std::string("old\0chain", 9));
}

TEST(NginxJournal, RefusesOtherVersionsAndDamagedContent) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 2", [](auto& j) { j["version"] = 2; }, "unsupported transaction journal"},
      {"no version", [](auto& j) { j.erase("version"); }, "unsupported transaction journal"},
      {"bad base64", [](auto& j) { j["files"][0]["data"] = "b2xk*GNo"; },
       "\"files\": \"data\": illegal base64 data"},
      {"bad time", [](auto& j) { j["createdAt"] = "yesterday"; },
       "\"createdAt\": time \"yesterday\" is not RFC 3339"},
  };
  for (const auto& c : cases) {
    auto json = toJson(sampleJournal());
    c.damage(json);
    auto j = decodeNginxJournal(json);
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().text(), c.error) << c.name;
  }
}

TEST(NginxJournal, PersistsBesideTheBackupAndInTheLock) {
  testing::TempDir dir;
  testing::writeAll(dir.file("nginx.conf"), "");
  nginxJournal j = sampleJournal();
  j.Settings.Config = dir.file("nginx.conf");
  j.BackupDir = dir.file(".ssl-backup-7");
  ASSERT_TRUE(createLockDir(lockDirPath(j.Settings)));
  ASSERT_TRUE(persistJournal(j, true));
  for (const auto& path :
       {j.BackupDir + "/journal.json", dir.file("nginx.conf.brisval-lock/journal.json")}) {
    EXPECT_EQ(testing::modeOf(path), 0600u) << path;
    auto loaded = loadNginxJournal(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(toJson(*loaded), toJson(j));
  }
  ASSERT_TRUE(removeLockDir(lockDirPath(j.Settings)));
  EXPECT_FALSE(fs::exists(lockDirPath(j.Settings)));
  auto none = readLockJournal(j.Settings);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

// Removed under a running transaction, the lock is not silently made again.
TEST(NginxJournal, ARemovedLockIsNotRecreated) {
  testing::TempDir dir;
  testing::writeAll(dir.file("nginx.conf"), "");
  nginxJournal j = sampleJournal();
  j.Settings.Config = dir.file("nginx.conf");
  j.BackupDir = dir.file(".ssl-backup-7");
  ASSERT_TRUE(createLockDir(lockDirPath(j.Settings)));
  ASSERT_TRUE(removeLockDir(lockDirPath(j.Settings)));
  EXPECT_FALSE(persistJournal(j, true));
  EXPECT_FALSE(fs::exists(lockDirPath(j.Settings)));
  EXPECT_TRUE(loadNginxJournal(j.BackupDir + "/journal.json")) << "the backup copy comes first";
}

TEST(NginxJournal, SnapshotsFilesAndMissingOnesWhenAllowed) {
  testing::TempDir dir;
  const std::string file = dir.write("site.key", "key", 0640);
  auto snap = snapshotNginxFile(file, false);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->Data, "key");
  EXPECT_EQ(snap->Mode, 0640u);
  EXPECT_TRUE(snap->Exists);

  auto missing = snapshotNginxFile(dir.file("none"), true);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->Exists);
  EXPECT_EQ(missing->Mode, 0600u);
  EXPECT_FALSE(snapshotNginxFile(dir.file("none"), false));

  fs::create_symlink(file, dir.file("link"));
  auto link = snapshotNginxFile(dir.file("link"), true);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().text(), ::testing::HasSubstr("safe deployment requires a regular file"));
}

TEST(NginxJournal, PlantedPathsAreRefused) {
  const std::string cert = "/srv/tls/site.crt", key = "/srv/tls/site.key";
  const std::string config = "/etc/nginx/nginx.conf";
  struct Case {
    std::string name;
    std::function<void(nginxJournal&)> plant;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"own files", [](nginxJournal&) {}, ""},
      {"foreign file", [](nginxJournal& j) { j.Files[1].Path = "/etc/passwd"; },
       "journal names a file outside this binding: /etc/passwd"},
      {"dot-dot path", [](nginxJournal& j) { j.Files[0].Path = "/srv/tls/../tls/site.crt"; },
       "journal names a file outside this binding: /srv/tls/../tls/site.crt"},
      {"backup elsewhere", [](nginxJournal& j) { j.BackupDir = "/root/.ssl-backup-1"; },
       "journal names a foreign backup directory: /root/.ssl-backup-1"},
      {"backup not a backup", [](nginxJournal& j) { j.BackupDir = "/srv/tls/keys"; },
       "journal names a foreign backup directory: /srv/tls/keys"},
  };
  for (const auto& c : cases) {
    nginxJournal j = sampleJournal();
    j.Files = {{cert, "", 0644, true, "", true},
               {key, "", 0600, true, "", true},
               {config, "", 0644, true, "", true}};
    j.BackupDir = "/srv/tls/.ssl-backup-99";
    c.plant(j);
    auto st = checkBindingJournal(j, cert, key, config);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

// The journal's owner is told by its start time, whatever program it runs:
// a process that started after the journal was written only reuses the id.
TEST(NginxJournalOwner, OnlyAProcessStartedBeforeTheJournalBlocksRecovery) {
  const platform::TimePoint written = sampleJournal().CreatedAt;
  using std::chrono::hours;
  using std::chrono::milliseconds;
  testing::FakeProcesses procs;
  using platform::ProcessState;
  procs.states = {{1, ProcessState::Running}, {7, ProcessState::Running},
                  {8, ProcessState::Running}, {9, ProcessState::AccessDenied},
                  {11, ProcessState::Running}, {12, ProcessState::Running}};
  procs.starts = {{1, written - hours(1)},
                  {7, written - hours(1)},
                  {8, written + hours(1)},
                  {9, written - hours(1)},
                  {12, written + milliseconds(200)}};
  platform::ScopedProcessApi scoped(procs);
  struct Case {
    int pid;
    bool alive;
    const char* why;
  };
  for (auto c : std::vector<Case>{{1, false, "this process: its id was reused"},
                                  {7, true, "started before the journal"},
                                  {8, false, "started after the journal: a reused id"},
                                  {9, true, "another account's process, started before"},
                                  {10, false, "gone"},
                                  {11, true, "start time unknown"},
                                  {12, true, "within the clock's slack"},
                                  {0, false, "no id"}})
    EXPECT_EQ(journalOwnerAlive(c.pid, written), c.alive) << c.why;

  nginxJournal j = sampleJournal();
  j.PID = 7;
  auto st = checkJournalOwner(j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "transaction owner PID 7 is still alive; stop that Agent before recovery");
  j.PID = 8;
  EXPECT_TRUE(checkJournalOwner(j));
}

// The start time the process table reads for a real child.
TEST(NginxJournalOwner, ReadsTheStartTimeOfARealProcess) {
  const auto before = std::chrono::system_clock::now();
  korvane::testing::LiveOwnerProcess child;
  const auto after = std::chrono::system_clock::now();
  auto started = platform::processes().startTime(child.pid());
  ASSERT_TRUE(started) << started.error().text();
  // Clock ticks and the boot instant are exact to some milliseconds.
  EXPECT_GE(*started, before - std::chrono::seconds(1));
  EXPECT_LE(*started, after + std::chrono::seconds(1));
  EXPECT_TRUE(journalOwnerAlive(child.pid(), after));
  EXPECT_FALSE(journalOwnerAlive(child.pid(), before - std::chrono::seconds(10)));
}

struct NamesCase {
  std::string name;
  CertSpec before, after;
  std::string error;  // empty: passes
};

TEST(PreserveCertificateNames, EveryOldNameMustStayCovered) {
  auto names = [](std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    CertSpec s;
    s.commonName = "dropped.test";  // never counts
    s.dnsNames = std::move(dns);
    s.ipAddresses = std::move(ips);
    return s;
  };
  const std::vector<NamesCase> cases = {
      {"same names", names({"a.test", "www.a.test"}), names({"www.a.test", "a.test"}), ""},
      {"plain name dropped", names({"a.test", "www.a.test"}), names({"a.test"}),
       "replacement would drop an existing certificate name: www.a.test"},
      {"plain name under new wildcard", names({"a.test", "www.a.test"}),
       names({"a.test", "*.a.test"}), ""},
      {"wildcard listed in other case", names({"*.A.test"}), names({"*.a.TEST"}), ""},
      {"wildcard replaced by names", names({"*.a.test"}), names({"x.a.test", "a.test"}),
       "replacement would drop an existing wildcard: *.a.test"},
      {"IP dropped", names({"a.test"}, {"192.0.2.1"}), names({"a.test"}),
       "replacement would drop an existing IP SAN"},
      {"IPv6 kept", names({"a.test"}, {"2001:db8::1"}), names({"a.test"}, {"2001:db8::1"}), ""},
  };
  for (const auto& c : cases) {
    TestCert before = testing::makeCert(c.before), after = testing::makeCert(c.after);
    auto fp = preserveCertificateNames(before.certPem, before.keyPem, after.cert.get());
    if (c.error.empty()) {
      ASSERT_TRUE(fp) << c.name << ": " << fp.error().text();
      EXPECT_EQ(*fp, util::certificateFingerprint(before.der)) << c.name;
    } else {
      ASSERT_FALSE(fp) << c.name;
      EXPECT_EQ(fp.error().text(), c.error) << c.name;
    }
  }
}

TEST(PreserveCertificateNames, NoReadableOldPairPasses) {
  TestCert old = testing::makeLeaf({"a.test", "b.test"}), other = testing::makeLeaf({"a.test"});
  for (auto [cert, key] :
       {std::pair{old.certPem, other.keyPem}, std::pair{std::string(), std::string()},
        std::pair{std::string("garbage"), old.keyPem}}) {
    auto fp = preserveCertificateNames(cert, key, other.cert.get());
    ASSERT_TRUE(fp) << fp.error().text();
    EXPECT_EQ(*fp, "");
  }
}

class NginxBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.write("site.crt", "");
    settings_ = {"/usr/sbin/nginx", dir_.file("nginx.conf"), dir_.path(), "127.0.0.1:443"};
  }

  // A backup made n seconds after the epoch of the test.
  std::string add(int n, std::string state, std::string domain = "a.test") {
    nginxJournal j;
    j.PID = 1;
    j.Domain = std::move(domain);
    j.Settings = settings_;
    j.State = std::move(state);
    j.BackupDir = dir_.file(".ssl-backup-" + std::to_string(1000 + n));
    j.CreatedAt = platform::TimePoint(std::chrono::seconds(1'800'000'000 + n));
    EXPECT_TRUE(persistJournal(j, false));
    return j.BackupDir;
  }

  testing::TempDir dir_;
  std::string cert_;
  NginxSettings settings_;
};

TEST_F(NginxBackups, KeepsTheNewestTenFinishedOnes) {
  const std::vector<std::string> finished = {"committed", "rolled_back", "recovered"};
  std::vector<std::string> dirs;
  for (int n = 0; n < 12; ++n) dirs.push_back(add(n + 2, finished[n % 3]));
  const std::string prepared = add(0, "prepared");
  const std::string failed = add(1, "rollback_failed");
  const std::string otherDomain = add(-5, "committed", "b.test");

  auto listed = matchingNginxBackups(cert_, "a.test", settings_);
  ASSERT_EQ(listed.size(), 14u);
  EXPECT_EQ(listed.front().BackupDir, dirs.back());
  EXPECT_EQ(listed.back().BackupDir, prepared);

  pruneNginxBackups(cert_, "a.test", 10, settings_);
  EXPECT_FALSE(fs::exists(dirs[0]));
  EXPECT_FALSE(fs::exists(dirs[1]));
  for (size_t i = 2; i < dirs.size(); ++i) EXPECT_TRUE(fs::exists(dirs[i])) << dirs[i];
  for (const auto& kept : {prepared, failed, otherDomain}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(NginxBackups, OnlyTheBindingsOwnJournalsMatch) {
  add(1, "committed");
  NginxSettings otherPrefix = settings_;
  otherPrefix.Prefix = "/elsewhere";
  EXPECT_TRUE(matchingNginxBackups(cert_, "a.test", otherPrefix).empty());
  EXPECT_TRUE(matchingNginxBackups(cert_, "A.test", settings_).empty());

  // A journal copied into another backup directory points elsewhere.
  fs::create_directory(dir_.file(".ssl-backup-9"));
  fs::copy_file(dir_.file(".ssl-backup-1001/journal.json"),
                dir_.file(".ssl-backup-9/journal.json"));
  EXPECT_EQ(matchingNginxBackups(cert_, "a.test", settings_).size(), 1u);
}

}  // namespace
}  // namespace korvane::nginx
