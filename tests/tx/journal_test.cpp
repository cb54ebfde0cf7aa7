// The journal of the file-change transaction: its JSON form on disk, its
// copies beside the backup and in the lock, and the owner's liveness.
#include "tx/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/system.h"
#include "support/fake_processes.h"
#include "support/file_helpers.h"
#include "support/nginx_owner_process.h"
#include "support/temp_dir.h"
#include "tx/file_tx.h"
#include "tx/journal_file.h"
#include "tx/lock_dir.h"

namespace korvane::tx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One file that existed and one that did not, so both shapes of a file entry are covered. Tests
// that write to disk first point Settings.Config and BackupDir into a temp folder.
Journal sampleJournal() {
  Journal j;
  j.PID = 4242;
  j.Domain = "example.test";
  j.Settings = {"/opt/nginx/sbin/nginx", "/opt/nginx/conf/nginx.conf", "/opt/nginx",
                "127.0.0.1:8443"};
  j.State = "written";
  j.BackupDir = "/opt/nginx/certs/.ssl-backup-123";
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z; the 250,000 microseconds add a
  // fraction to the written time.
  j.CreatedAt =
      platform::TimePoint(std::chrono::seconds(1'800'000'000) + std::chrono::microseconds(250'000));
  j.OldFingerprint = std::string(64, 'a');
  j.Fingerprint = std::string(64, 'b');
  // The explicit length of 9 keeps the NUL byte and what follows; without it the string would end
  // after "old".
  j.Files = {{"/opt/nginx/certs/site.crt", std::string("old\0chain", 9), 0644, true,
              std::string(64, 'c'), true},
             {"/opt/nginx/certs/site.key", "", 0600, false, std::string(64, 'd'), true}};
  return j;
}
// Checks the order of the keys as well as their values, then decodes and encodes again: equal JSON
// means that decoding loses nothing toJson() writes.
TEST(Journal, JsonKeepsFieldOrderAndEncodesContent) {
  const auto json = toJson(sampleJournal());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("version", "pid", "domain", "settings", "state", "backupDir",
                                "createdAt", "oldFingerprint", "fingerprint", "files"));
  // Trailing zeros of the fraction are dropped, so a quarter of a second is .25 and not .250.
  EXPECT_EQ(json["createdAt"], "2027-01-15T08:00:00.25Z");
  EXPECT_EQ(json["settings"]["VerifyAddress"], "127.0.0.1:8443");
  // Three bytes make four letters: "old" is b2xk, the NUL with "ch" is AGNo, and "ain" is YWlu.
  EXPECT_EQ(json["files"][0]["data"], "b2xkAGNoYWlu");
  // Modes are stored as plain decimal numbers: 0644 is 6*64 + 4*8 + 4 = 420, and 0600 below is
  // 6*64 = 384.
  EXPECT_EQ(json["files"][0]["mode"], 420);
  // The second file has no content, and its entry leaves the key out instead of holding an empty
  // string.
  EXPECT_FALSE(json["files"][1].contains("data"));
  EXPECT_EQ(json["files"][1]["mode"], 384);

  auto back = decodeJournal(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(toJson(*back), json);
  EXPECT_EQ(back->Files[0].Data, std::string("old\0chain", 9));
}

// Each case damages a fresh copy of a valid journal in one place, so the error has only one
// possible cause. The texts are compared whole, with the keys that lead to the bad value.
TEST(Journal, RefusesOtherVersionsAndDamagedContent) {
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
    auto j = decodeJournal(json);
    ASSERT_FALSE(j) << c.name;
    EXPECT_EQ(j.error().text(), c.error) << c.name;
  }
}

TEST(Journal, PersistsBesideTheBackupAndInTheLock) {
  testing::TempDir dir;
  testing::writeAll(dir.file("nginx.conf"), "");
  Journal j = sampleJournal();
  j.Settings.Config = dir.file("nginx.conf");
  j.BackupDir = dir.file(".ssl-backup-7");
  // The lock folder has to exist before persistJournal() runs, because that call does not make it.
  ASSERT_TRUE(createLockDir(lockDirPath(j.Settings)));
  ASSERT_TRUE(persistJournal(j, true));
  for (const auto& path :
       {j.BackupDir + "/journal.json", dir.file("nginx.conf.brisval-lock/journal.json")}) {
    // A journal can carry the old bytes of a private key, so neither copy may be readable by other
    // accounts.
    EXPECT_EQ(testing::modeOf(path), 0600u) << path;
    auto loaded = loadJournal(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(toJson(*loaded), toJson(j));
  }
  ASSERT_TRUE(removeLockDir(lockDirPath(j.Settings)));
  EXPECT_FALSE(fs::exists(lockDirPath(j.Settings)));
  // Without a lock folder the read succeeds and yields an empty optional: having no lock is a
  // normal answer, not an error.
  auto none = readLockJournal(j.Settings);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

// Removed under a running transaction, the lock is not silently made again.
TEST(Journal, ARemovedLockIsNotRecreated) {
  testing::TempDir dir;
  testing::writeAll(dir.file("nginx.conf"), "");
  Journal j = sampleJournal();
  j.Settings.Config = dir.file("nginx.conf");
  j.BackupDir = dir.file(".ssl-backup-7");
  ASSERT_TRUE(createLockDir(lockDirPath(j.Settings)));
  ASSERT_TRUE(removeLockDir(lockDirPath(j.Settings)));
  EXPECT_FALSE(persistJournal(j, true));
  EXPECT_FALSE(fs::exists(lockDirPath(j.Settings)));
  // The call failed as a whole although one copy was written, so a caller must not take failure to
  // mean that the disk is untouched.
  EXPECT_TRUE(loadJournal(j.BackupDir + "/journal.json")) << "the backup copy comes first";
}

// A lock whose transaction stopped before its journal was durable says so
// (with its path), and is removed at the operator's word only while it
// still holds no journal.
TEST(Journal, ALockWithoutJournalIsRemovedOnlyWhileItHasNone) {
  testing::TempDir dir;
  const Server s{"/usr/sbin/nginx", dir.file("nginx.conf"), "", "127.0.0.1:443"};
  const std::string lock = lockDirPath(s);
  ASSERT_TRUE(createLockDir(lock));
  testing::writeAll(lock + "/journal.reserve", "");
  auto found = readLockJournal(s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "lock " + lock + " has no durable journal");
  // The folder also travels as a typed detail inside the error, so a caller need not cut it out of
  // the text.
  const auto* detail = found.error().find<LockWithoutJournal>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->dir, lock);

  // Left unchanged longer than any transaction takes to write its journal.
  auto settle = [&] {
    // Adding or removing a file sets the folder's modification time to now, so this must run after
    // such a change, not before it.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // An empty object has no version and would not decode as a journal, yet the presence of the file
  // is enough to refuse the removal. The folder is aged as well, so its time cannot be the reason.
  testing::writeAll(lock + "/journal.json", "{}");
  settle();
  auto refused = removeLockWithoutJournal(lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "lock " + lock + " holds a journal now; run the recovery again");
  // A refusal leaves the folder's content alone.
  EXPECT_TRUE(fs::exists(lock + "/journal.reserve"));

  // Just changed: another process's deployment may be about to write its
  // journal.
  fs::remove(lock + "/journal.json");
  // No settle() before this call: removing the journal has just touched the folder, so its age is
  // close to zero.
  auto young = removeLockWithoutJournal(lock);
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().text(), "lock " + lock +
                                      " changed less than 5 minutes ago; a deployment may still "
                                      "be starting: run the recovery again later");
  EXPECT_TRUE(fs::exists(lock + "/journal.reserve"));

  settle();
  auto removed = removeLockWithoutJournal(lock);
  ASSERT_TRUE(removed) << removed.error().text();
  // The result names what was removed in order, content first, since a folder must be empty before
  // it can go.
  EXPECT_THAT(*removed, ElementsAre(lock + "/journal.reserve", lock));
  EXPECT_FALSE(fs::exists(lock));
}

// The second argument says whether a missing file is allowed. With true it gives a snapshot with
// Exists false and mode 0600, as there is no mode to read; with false it gives an error.
TEST(Journal, SnapshotsFilesAndMissingOnesWhenAllowed) {
  testing::TempDir dir;
  const std::string file = dir.write("site.key", "key", 0640);
  auto snap = snapshotFile(file, false);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->Data, "key");
  EXPECT_EQ(snap->Mode, 0640u);
  EXPECT_TRUE(snap->Exists);

  auto missing = snapshotFile(dir.file("none"), true);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->Exists);
  EXPECT_EQ(missing->Mode, 0600u);
  EXPECT_FALSE(snapshotFile(dir.file("none"), false));

  // The link leads to a good regular file, so only the link itself can cause the refusal, and
  // allowing missing files does not soften it.
  fs::create_symlink(file, dir.file("link"));
  auto link = snapshotFile(dir.file("link"), true);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().text(), ::testing::HasSubstr("safe deployment requires a regular file"));
}
// The journal's owner is told by its start time, whatever program it runs:
// a process that started after the journal was written only reuses the id.
TEST(JournalOwner, OnlyAProcessStartedBeforeTheJournalBlocksRecovery) {
  const platform::TimePoint written = sampleJournal().CreatedAt;
  using std::chrono::hours;
  using std::chrono::milliseconds;
  testing::FakeProcesses procs;
  using platform::ProcessState;
  // Id 10 is left out of both tables and 11 has no start time, so a missing process and an unknown
  // start are told apart.
  procs.states = {{1, ProcessState::Running}, {7, ProcessState::Running},
                  {8, ProcessState::Running}, {9, ProcessState::AccessDenied},
                  {11, ProcessState::Running}, {12, ProcessState::Running}};
  procs.starts = {{1, written - hours(1)},
                  {7, written - hours(1)},
                  {8, written + hours(1)},
                  {9, written - hours(1)},
                  {12, written + milliseconds(200)}};
  // The fake table has to be in place before the first liveness check, which would otherwise ask
  // about real processes.
  platform::ScopedProcessApi scoped(procs);
  struct Case {
    int pid;
    bool alive;
    const char* why;
  };
  // Ids 1 and 7 started at the same moment, but 1 is the asking process itself and so cannot be
  // the old owner. Id 12 started 200 ms after the journal and still counts as the owner, while 8,
  // an hour after it, does not. An unknown start counts as alive, so doubt blocks the recovery.
  for (auto c : std::vector<Case>{{1, false, "this process: its id was reused"},
                                  {7, true, "started before the journal"},
                                  {8, false, "started after the journal: a reused id"},
                                  {9, true, "another account's process, started before"},
                                  {10, false, "gone"},
                                  {11, true, "start time unknown"},
                                  {12, true, "within the clock's slack"},
                                  {0, false, "no id"}})
    EXPECT_EQ(journalOwnerAlive(c.pid, written), c.alive) << c.why;

  // The same rule seen through checkJournalOwner(): a live owner becomes an error that names the
  // id, and a reused id lets the recovery go on.
  Journal j = sampleJournal();
  j.PID = 7;
  auto st = checkJournalOwner(j);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "transaction owner PID 7 is still alive; stop that Agent before recovery");
  j.PID = 8;
  EXPECT_TRUE(checkJournalOwner(j));
}

// The start time the process table reads for a real child.
TEST(JournalOwner, ReadsTheStartTimeOfARealProcess) {
  // The child is started between two clock readings, which enclose its true start time.
  const auto before = std::chrono::system_clock::now();
  korvane::testing::LiveOwnerProcess child;
  const auto after = std::chrono::system_clock::now();
  auto started = platform::processes().startTime(child.pid());
  ASSERT_TRUE(started) << started.error().text();
  // Clock ticks and the boot instant are exact to some milliseconds.
  EXPECT_GE(*started, before - std::chrono::seconds(1));
  EXPECT_LE(*started, after + std::chrono::seconds(1));
  // For a journal written at "after" the child is old enough to be the owner. Ten seconds before
  // its start is well beyond the slack, so the same id then counts as reused.
  EXPECT_TRUE(journalOwnerAlive(child.pid(), after));
  EXPECT_FALSE(journalOwnerAlive(child.pid(), before - std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korvane::tx
