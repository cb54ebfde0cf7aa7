/*
 * Tests publishing ACME challenge files into the managed directories of nginx installations, and
 * handing the tokens of IIS sites to the IIS functions. SyncChallenges takes the full wanted list:
 * it checks each entry, finds the site's directory through the registry, writes what is missing or
 * different and removes token files no longer wanted. PublishedChallenges then reports the tokens
 * found. The fixture builds the registry in a temporary directory, and replaced hooks and injected
 * faults stand for IIS and for failing file operations. The last tests cover
 * makeWorldReadableDirs, which creates the directories and opens them to other users.
 */
#include "agent/challenge_files.h"
#include "agent/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/locks.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/work_dir.h"
#include "nginx/managed/challenge_dirs.h"
#include "util/log_budget.h"
#include "support/kept_overrides.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::Challenge;
using korvane::testing::FaultOp;
using nlohmann::ordered_json;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::InTempDir;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::readText;
using testing::writeText;

// Builds a well-formed key authorization from its parts: token "t1" with the default thumbprint
// gives "t1.thumb_1", which is also the exact content expected in the file.
Challenge challenge(const std::string& token, const std::string& binding,
                    const std::string& thumbprint = "thumb_1") {
  return {token, token + "." + thumbprint, binding};
}

struct StatInfo {
  uint32_t mode = 0;
  ino_t inode = 0;
  bool exists = false;
};
// lstat looks at a link itself and not at its target, so a link put in place of a file or
// directory is not mistaken for it. A path that cannot be examined gives exists == false with zero
// mode and inode.
StatInfo statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<uint32_t>(st.st_mode & 07777), st.st_ino, true};
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Two registered installations under prefixes "a" and "b" of the working
// directory, with scanned sites "site-a", "site-b", and "site-orphan", whose
// installation left the registry.
class ChallengeFilesTest : public ::testing::Test {
 protected:
  // cwd_ is constructed before this body runs, so prefix() already yields paths inside the
  // temporary directory. The override puts the real directory reader in place, so lookups go
  // through the registry file written here.
  ChallengeFilesTest() {
    instances_["inst-a"] = settings(prefix("a"));
    instances_["inst-b"] = settings(prefix("b"));
    scans_["site-a"] = scan("inst-a");
    scans_["site-b"] = scan("inst-b");
    scans_["site-orphan"] = scan("inst-gone");
    writeRegistry();
    overrides_.keep(nginxOps().nginxChallengeDirsFunc, nginx::readNginxChallengeDirs);
  }

  static std::string prefix(const std::string& name) {
    return (fs::current_path() / name).string();
  }
  // The managed directory sits beside the nginx.conf named in the settings, which is why the tests
  // expect files under "conf".
  static std::string managedDir(const std::string& name) { return prefix(name) + "/conf/brisval"; }
  static std::string dirOf(const std::string& name) {
    return managedDir(name) + "/acme/.well-known/acme-challenge";
  }
  static ordered_json settings(const std::string& prefix) {
    return {{"Binary", prefix + "/sbin/nginx"},
            {"Config", prefix + "/conf/nginx.conf"},
            {"Prefix", prefix},
            {"VerifyAddress", "127.0.0.1:443"}};
  }
  static ordered_json scan(const std::string& instanceId) {
    // The site is found by its key in "scans": challenges for "site-a" are published although the
    // bindingId stored inside says something else.
    return {{"site", {{"bindingId", "ignored"}, {"instanceId", instanceId}, {"domain", "a.test"}}},
            {"sourceHash", ""},
            {"scannedAt", "2026-01-02T03:04:05Z"}};
  }
  // Tests that change instances_ or scans_ must call this again, as the code under test sees only
  // the file.
  void writeRegistry() {
    ordered_json r = {
        {"instances", instances_}, {"bindings", ordered_json::object()}, {"scans", scans_}};
    writeText("config/nginx-bindings.json", r.dump(2));
  }


  InTempDir cwd_;
  CapturedLog log_;
  ordered_json instances_ = ordered_json::object();
  ordered_json scans_ = ordered_json::object();
  korvane::testing::KeptOverrides overrides_;
};

struct ValidityCase {
  const char* name;
  std::string token, keyAuthorization, bindingId;
  bool valid;

  // gtest prints the case name through this instead of the bytes of the struct.
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

class ChallengeValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(ChallengeValidityTest, FollowsTheCharacterAndLengthRules) {
  const auto& c = GetParam();
  EXPECT_EQ(validChallenge(c.token, c.keyAuthorization, c.bindingId), c.valid);
}

const std::string kTok = "Ab-9_z";
// kTok has 6 characters, so with the dot and 505 more the key authorization is 512 bytes, the
// longest accepted, and 506 more make it 513. Tokens and binding ids may have up to 128
// characters. In the cases with a bad token the key authorization still begins with that token and
// a dot, so the token rule alone must refuse them.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChallengeValidityTest,
    ::testing::Values(
        ValidityCase{"Plain", kTok, kTok + ".t-P_9.x", "site:1.a_b-c", true},
        ValidityCase{"KeyAuthorizationOnlyTokenAndDot", kTok, kTok + ".", "b", false},
        ValidityCase{"KeyAuthorizationOneCharAfterDot", kTok, kTok + ".x", "b", true},
        ValidityCase{"KeyAuthorization512Bytes", kTok, kTok + "." + std::string(505, 'k'), "b",
                     true},
        ValidityCase{"KeyAuthorization513Bytes", kTok, kTok + "." + std::string(506, 'k'), "b",
                     false},
        ValidityCase{"KeyAuthorizationOtherToken", kTok, "Ab-9_y.thumb", "b", false},
        ValidityCase{"KeyAuthorizationNoDotAfterToken", kTok, kTok + "-thumb", "b", false},
        ValidityCase{"KeyAuthorizationSlash", kTok, kTok + ".a/b", "b", false},
        ValidityCase{"KeyAuthorizationNewline", kTok, kTok + ".ab\n", "b", false},
        ValidityCase{"KeyAuthorizationBase64Padding", kTok, kTok + ".ab=", "b", false},
        ValidityCase{"Token128", std::string(128, 't'), std::string(128, 't') + ".k", "b", true},
        ValidityCase{"Token129", std::string(129, 't'), std::string(129, 't') + ".k", "b", false},
        ValidityCase{"TokenEmpty", "", ".k", "b", false},
        ValidityCase{"TokenDot", "a.b", "a.b.k", "b", false},
        ValidityCase{"TokenDotDot", "..", "...k", "b", false},
        ValidityCase{"TokenNonAscii", "t\xC3\xA9", "t\xC3\xA9.k", "b", false},
        ValidityCase{"BindingEmpty", kTok, kTok + ".k", "", false},
        ValidityCase{"Binding128", kTok, kTok + ".k", std::string(128, 'b'), true},
        ValidityCase{"Binding129", kTok, kTok + ".k", std::string(129, 'b'), false},
        ValidityCase{"BindingSlash", kTok, kTok + ".k", "../x", false},
        ValidityCase{"BindingBlank", kTok, kTok + ".k", "a b", false}),
    [](const auto& param) { return param.param.name; });

TEST_F(ChallengeFilesTest, WritesExactContentWithMode0644InDirectoriesAllMayOpen) {
  // The parent exists beforehand with mode 0750, so the test can tell whether opening up the
  // managed levels also touched the administrator's own directory.
  fs::create_directories(prefix("a") + "/conf");
  fs::permissions(prefix("a") + "/conf", fs::perms(0750));
  {
    // Under this umask newly made files would get at most 0600 and directories 0700. The expected
    // 0644 and 0755 can only come from setting the modes explicitly.
    korvane::testing::ScopedUmask closed(077);
    SyncChallenges({challenge("tok-1", "site-a", "k_1-x.y")});
  }

  const std::string file = dirOf("a") + "/tok-1";
  EXPECT_EQ(readText(file), "tok-1.k_1-x.y");
  EXPECT_EQ(statOf(file).mode, 0644u);
  // The web server must be able to pass through each of these four levels to reach the token file,
  // so one closed level would make the challenge unreadable.
  for (const std::string& d : {dirOf("a"), managedDir("a") + "/acme/.well-known",
                               managedDir("a") + "/acme", managedDir("a")})
    EXPECT_EQ(statOf(d).mode, 0755u) << d;
  EXPECT_EQ(statOf(prefix("a") + "/conf").mode, 0750u) << "above the managed directory";
  EXPECT_THAT(entries(dirOf("a")), ElementsAre("tok-1")) << "no staged file is left";
  EXPECT_FALSE(fs::exists(dirOf("b"))) << "nothing wanted there";
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ChallengeFilesTest, RemovesOnlyStaleTokenFilesAndLeavesForeignEntries) {
  const std::string dir = dirOf("a");
  // Only "stale_1" is a regular file with a valid token name. The probe and web.config names
  // contain a dot, which no token may have, while "token-dir" and "link-tok" have token names but
  // are a directory and a link.
  writeText(dir + "/stale_1", "stale_1.x");
  writeText(dir + "/brisval-probe.123", "probe");
  writeText(dir + "/web.config", "<configuration/>");
  fs::create_directories(dir + "/token-dir");
  writeText(prefix("outside") + "/secret", "keep");
  fs::create_symlink(prefix("outside") + "/secret", dir + "/link-tok");
  writeText(dirOf("b") + "/stale-b", "stale-b.x");

  SyncChallenges({challenge("new-1", "site-a")});

  EXPECT_THAT(entries(dir),
              ElementsAre("brisval-probe.123", "link-tok", "new-1", "token-dir", "web.config"));
  // The link's target lies outside the managed directory and must survive whatever is done with
  // the link.
  EXPECT_EQ(readText(prefix("outside") + "/secret"), "keep");
  EXPECT_THAT(entries(dirOf("b")), IsEmpty()) << "a directory with nothing wanted is pruned too";
}

TEST_F(ChallengeFilesTest, EmptyListClearsEveryTokenFileOfEveryDirectory) {
  SyncChallenges({challenge("t-a", "site-a"), challenge("t-b", "site-b")});
  ASSERT_TRUE(fs::exists(dirOf("a") + "/t-a"));
  ASSERT_TRUE(fs::exists(dirOf("b") + "/t-b"));
  // The probe file shows that an empty list clears token files and does not simply wipe the
  // directory.
  writeText(dirOf("a") + "/brisval-probe.9", "probe");

  SyncChallenges({});

  EXPECT_THAT(entries(dirOf("a")), ElementsAre("brisval-probe.9"));
  EXPECT_THAT(entries(dirOf("b")), IsEmpty());
  EXPECT_THAT(PublishedChallenges(), IsEmpty());
}

TEST_F(ChallengeFilesTest, LeavesAFileWithTheRightContentAndRewritesAWrongOne) {
  SyncChallenges({challenge("same", "site-a"), challenge("changed", "site-a", "old")});
  const auto same = statOf(dirOf("a") + "/same");
  const auto changed = statOf(dirOf("a") + "/changed");

  SyncChallenges({challenge("same", "site-a"), challenge("changed", "site-a", "new")});

  // An equal inode shows that the file with the right content was left in place, so a validation
  // request arriving at that moment is not disturbed.
  EXPECT_EQ(statOf(dirOf("a") + "/same").inode, same.inode) << "not rewritten";
  // A new inode shows the changed file was replaced by another one rather than overwritten in
  // place, so a reader gets either the old content or the new.
  EXPECT_NE(statOf(dirOf("a") + "/changed").inode, changed.inode);
  EXPECT_EQ(readText(dirOf("a") + "/changed"), "changed.new");
}

TEST_F(ChallengeFilesTest, ALaterChallengeForTheSameTokenAndPlaceWins) {
  SyncChallenges({challenge("tok", "site-a", "first"), challenge("tok", "site-a", "second")});
  EXPECT_EQ(readText(dirOf("a") + "/tok"), "tok.second");
}

TEST_F(ChallengeFilesTest, RefusesInvalidChallengesAndUnknownBindingsWithTheirLogLines) {
  // The first three break the character or format rules, "ok-2." having nothing after its dot. The
  // next two are well formed but lead to no directory: "nowhere" was not scanned, and the
  // installation of "site-orphan" is gone. None of them may hold up "ok-5".
  SyncChallenges({challenge("bad.token", "site-a"),
                  challenge("ok-1", "site/../a"),
                  {"ok-2", "ok-2.", "site-a"},
                  challenge("ok-3", "nowhere"),
                  challenge("ok-4", "site-orphan"),
                  challenge("ok-5", "site-a")});

  EXPECT_THAT(entries(dirOf("a")), ElementsAre("ok-5"));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("[challenge] ignoring invalid challenge for binding \"site-a\"\n"));
  EXPECT_THAT(log, HasSubstr("[challenge] ignoring invalid challenge for binding \"site/../a\"\n"));
  EXPECT_THAT(log, HasSubstr("[challenge] binding nowhere is not a scanned nginx site or "
                             "prepared IIS site\n"));
  EXPECT_THAT(log, HasSubstr("[challenge] binding site-orphan is not a scanned nginx site or "
                             "prepared IIS site\n"));
}

// A reply listing thousands of refused challenges gets a few lines and a
// count, not a line each.
TEST_F(ChallengeFilesTest, ManyRefusedChallengesGiveAFewLinesAndASummary) {
  std::vector<activation::Challenge> many;
  for (int i = 0; i < 5000; ++i) many.push_back(challenge("bad.token", "site-" + std::to_string(i)));
  for (int i = 0; i < 3000; ++i) many.push_back(challenge("ok-" + std::to_string(i), "nowhere"));
  SyncChallenges(many);

  const std::string log = log_.text();
  auto lines = std::count(log.begin(), log.end(), '\n');
  // Each kind of refusal has its own budget: 5000 - 4995 = 5 lines shown plus one summary, for
  // both kinds, so 12 lines in all.
  EXPECT_EQ(lines, 2 * (util::kItemLinesShown + 1)) << log;
  EXPECT_THAT(log, HasSubstr("[challenge] invalid challenges: 4995 more not logged (5000 in all)\n"));
  EXPECT_THAT(log, HasSubstr("[challenge] challenges for no known site: 2995 more not logged "
                             "(3000 in all)\n"));
}

// The newline appears as a backslash and an n, so one refused challenge stays on one log line.
TEST_F(ChallengeFilesTest, QuotesAControlCharacterInARefusedBindingId) {
  SyncChallenges({challenge("tok", "a\nb")});
  EXPECT_THAT(log_.text(), HasSubstr("ignoring invalid challenge for binding \"a\\nb\"\n"));
}

TEST_F(ChallengeFilesTest, UnreadableRegistryTouchesNothing) {
  SyncChallenges({challenge("stale", "site-a")});
  // The closing brace is missing, so decoding fails. Without the registry the wanted directories
  // are unknown, and treating it as empty would look like nothing to publish.
  writeText("config/nginx-bindings.json", "{\"instances\": [1]");
  int iisSyncs = 0;
  overrides_.keep(iisOps().syncIISChallengesFunc, [&](const FolderChallenges&) { ++iisSyncs; });
  overrides_.keep(iisOps().iisPublishedChallengesFunc, [] { return std::vector<std::string>{"iis-tok"}; });

  SyncChallenges({});

  EXPECT_TRUE(fs::exists(dirOf("a") + "/stale"));
  EXPECT_EQ(iisSyncs, 0);
  EXPECT_THAT(log_.text(), HasSubstr("[challenge] registry: decode "));
  // The list is empty although a token file is on disk and the IIS hook offers "iis-tok": a
  // registry that cannot be read leaves nothing to report.
  EXPECT_THAT(PublishedChallenges(), IsEmpty());
}

TEST_F(ChallengeFilesTest, MalformedRegistryPartsFailTheRead) {
  // These texts are valid JSON of the wrong shape: a number as the Config path, an array for
  // "scans" and a number as an instance id.
  for (const char* text : {R"({"instances": {"i": {"Config": 7}}})", R"({"scans": []})",
                           R"({"scans": {"s": {"site": {"instanceId": 1}}}})"}) {
    writeText("config/nginx-bindings.json", text);
    SyncChallenges({});
    EXPECT_THAT(log_.text(), HasSubstr("[challenge] registry: ")) << text;
  }
}

TEST_F(ChallengeFilesTest, IISFolderWinsAndGetsEveryIISTokenByFolder) {
  // "site-a" is now both a scanned nginx site and an IIS site, which makes the choice between them
  // visible.
  overrides_.keep(iisOps().iisChallengeDirsFunc, [] {
    return std::map<std::string, std::string>{{"site-a", "C:/w/one"}, {"iis-2", "C:/w/two"}};
  });
  std::vector<FolderChallenges> handed;
  overrides_.keep(iisOps().syncIISChallengesFunc, [&](const FolderChallenges& w) { handed.push_back(w); });

  SyncChallenges({challenge("t1", "site-a"), challenge("t2", "iis-2"), challenge("t3", "site-b")});
  EXPECT_FALSE(fs::exists(dirOf("a"))) << "the nginx site of the same id gets nothing";
  EXPECT_TRUE(fs::exists(dirOf("b") + "/t3"));
  SyncChallenges({});

  ASSERT_EQ(handed.size(), 2u);
  // The tokens are grouped by folder, then by token, and the value is the whole key authorization.
  // The nginx challenge "t3" is not among them.
  EXPECT_EQ(handed[0], (FolderChallenges{{"C:/w/one", {{"t1", "t1.thumb_1"}}},
                                         {"C:/w/two", {{"t2", "t2.thumb_1"}}}}));
  // The call with an empty map is what lets the IIS side remove tokens it published earlier, so it
  // must not be skipped.
  EXPECT_THAT(handed[1], IsEmpty()) << "called also with nothing wanted";
}

TEST_F(ChallengeFilesTest, PublishedListIsSortedAndHoldsEachTokenOnce) {
  SyncChallenges(
      {challenge("zeta", "site-a"), challenge("both", "site-b"), challenge("Alpha", "site-b")});
  writeText(dirOf("a") + "/brisval-probe.1", "probe");
  fs::create_directories(dirOf("a") + "/dir-token");
  fs::create_symlink(dirOf("a") + "/zeta", dirOf("a") + "/link-token");
  overrides_.keep(iisOps().iisPublishedChallengesFunc, [] {
    return std::vector<std::string>{"iis", "both", "iis"};
  });

  // Names sort by byte value, so "Alpha" comes before the lower-case ones. "both" is published by
  // nginx and IIS but listed once, and the probe, the directory and the link are left out.
  EXPECT_THAT(PublishedChallenges(), ElementsAre("Alpha", "both", "iis", "zeta"));
}

TEST_F(ChallengeFilesTest, InstanceIdsSharingADirectoryKeepEachOthersTokens) {
  // The extra slash spells the same directory differently. Wanted tokens must be gathered per real
  // directory before pruning, or handling one installation would delete the token just written for
  // the other.
  instances_["inst-a2"] = settings(prefix("a") + "/");
  scans_["site-a2"] = scan("inst-a2");
  writeRegistry();

  SyncChallenges({challenge("from-a", "site-a"), challenge("from-a2", "site-a2")});

  EXPECT_THAT(entries(dirOf("a")), ElementsAre("from-a", "from-a2"));
}

TEST_F(ChallengeFilesTest, InstallationWithoutAbsoluteManagedDirectoryGetsNothing) {
  // One installation has no settings at all and the other only a relative Config, so neither gives
  // an absolute managed directory.
  instances_["inst-empty"] = nullptr;
  instances_["inst-rel"] = {{"Config", "conf/nginx.conf"}};
  scans_["site-empty"] = scan("inst-empty");
  scans_["site-rel"] = scan("inst-rel");
  writeRegistry();

  SyncChallenges({challenge("t1", "site-empty"), challenge("t2", "site-rel")});

  // A path built from empty or relative settings would land in the process's working directory, so
  // these two names would show it.
  EXPECT_FALSE(fs::exists("brisval"));
  EXPECT_FALSE(fs::exists("conf"));
  EXPECT_THAT(log_.text(), HasSubstr("binding site-rel is not a scanned nginx site"));
}

TEST_F(ChallengeFilesTest, ALinkedDirectoryLevelIsRefusedAndLeftAlone) {
  // The link's target already has an "acme-challenge" directory holding a token-like file.
  // Following the link would open both directories to 0755 and prune "stale", so modes and content
  // are all checked.
  const std::string elsewhere = prefix("elsewhere");
  writeText(elsewhere + "/acme-challenge/stale", "stale.x");
  fs::permissions(elsewhere, fs::perms(0700));
  fs::permissions(elsewhere + "/acme-challenge", fs::perms(0700));
  fs::create_directories(managedDir("a") + "/acme");
  fs::create_directory_symlink(elsewhere, managedDir("a") + "/acme/.well-known");

  SyncChallenges({challenge("tok", "site-a")});

  EXPECT_EQ(statOf(elsewhere).mode, 0700u);
  EXPECT_EQ(statOf(elsewhere + "/acme-challenge").mode, 0700u);
  EXPECT_THAT(entries(elsewhere + "/acme-challenge"), ElementsAre("stale"));
  EXPECT_THAT(log_.text(), HasSubstr("[challenge] mkdir " + dirOf("a") + ": "));
}

TEST_F(ChallengeFilesTest, WriteAndRemoveFailuresAreLoggedAndTheRestGoesOn) {
  SyncChallenges({challenge("old-1", "site-a"), challenge("old-2", "site-a")});
  // The faults start only after the first sync, which has to succeed so that there are old files
  // to remove.
  korvane::testing::FaultEnv faults;
  platform::ScopedEnv scoped(faults);
  faults.arm(FaultOp::Rename, {.error = EACCES, .pathContains = "/new-1"});
  faults.arm(FaultOp::RemoveFile, {.error = EPERM, .pathContains = "/old-1"});

  SyncChallenges({challenge("new-1", "site-a"), challenge("new-2", "site-a")});

  // "old-2" is removed and "new-2" written despite the two failures. The exact list also shows
  // that the staged file of the failed rename was cleaned up.
  EXPECT_THAT(entries(dirOf("a")), ElementsAre("new-2", "old-1"));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("[challenge] write new-1: "));
  EXPECT_THAT(log, HasSubstr("[challenge] remove old-1: "));
  EXPECT_THAT(log, Not(HasSubstr("old-2")));
}

TEST_F(ChallengeFilesTest, MkdirFailureSkipsThatDirectoryOnly) {
  SyncChallenges({challenge("old-a", "site-a"), challenge("old-b", "site-b")});
  korvane::testing::FaultEnv faults;
  platform::ScopedEnv scoped(faults);
  // The trailing slash limits the fault to paths below the first prefix, leaving the second
  // installation to work normally.
  faults.arm(FaultOp::ChmodDirNoFollow, {.error = EPERM, .pathContains = prefix("a") + "/"});

  SyncChallenges({challenge("new-a", "site-a"), challenge("new-b", "site-b")});

  // The old token stays as well: a directory that could not be prepared is skipped whole, not
  // pruned and then left without its new file.
  EXPECT_THAT(entries(dirOf("a")), ElementsAre("old-a")) << "no writes, no removal";
  EXPECT_THAT(entries(dirOf("b")), ElementsAre("new-b"));
  EXPECT_THAT(log_.text(), HasSubstr("[challenge] mkdir " + dirOf("a") + ": "));
}

// Whether another thread finds the lock taken.
bool heldElsewhere(std::mutex& m) {
  bool held = false;
  // A thread may not call try_lock on a std::mutex it already holds, and the hooks run on the
  // thread holding it, so a separate thread has to ask. It unlocks what it took, and the join
  // makes its result visible here.
  std::thread([&] {
    held = !m.try_lock();
    if (!held) m.unlock();
  }).join();
  return held;
}

TEST_F(ChallengeFilesTest, ChallengeLockIsHeldAndStateFilesLockReleasedAroundIISCalls) {
  std::vector<std::pair<bool, bool>> seen;  // challenge lock held, state-files lock held
  auto look = [&] {
    seen.emplace_back(heldElsewhere(challengeLock()), heldElsewhere(stateFilesLock()));
  };
  overrides_.keep(iisOps().iisChallengeDirsFunc, [&] {
    look();
    return std::map<std::string, std::string>{};
  });
  overrides_.keep(iisOps().syncIISChallengesFunc, [&](const FolderChallenges&) { look(); });
  overrides_.keep(iisOps().iisPublishedChallengesFunc, [&] {
    look();
    return std::vector<std::string>{};
  });

  SyncChallenges({});
  (void)PublishedChallenges();

  // SyncChallenges makes two IIS calls, for the folders and for the sync, and PublishedChallenges
  // makes one.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [challenge, stateFiles] : seen) {
    // The challenge lock keeps a sync and a listing from overlapping for their whole length, IIS
    // calls included. The state-files lock is free during those calls, so slow IIS work does not
    // block other users of the state files.
    EXPECT_TRUE(challenge);
    EXPECT_FALSE(stateFiles);
  }
  EXPECT_FALSE(heldElsewhere(challengeLock())) << "released on return";
}

// No override is installed for these two hooks, so the test covers their default wiring to the
// challenge functions. A reply without challenges acts as an empty list and clears the token from
// before.
TEST_F(ChallengeFilesTest, HeartbeatHooksPublishByDefault) {
  activation::HeartbeatResponseData reply;
  reply.Challenges = {challenge("hb-1", "site-a")};
  handleHeartbeatReplyFunc(reply);
  EXPECT_THAT(publishedChallengesFunc(), ElementsAre("hb-1"));

  handleHeartbeatReplyFunc(activation::HeartbeatResponseData{});
  EXPECT_THAT(publishedChallengesFunc(), IsEmpty());
}

TEST(MakeWorldReadableDirsTest, CreatesAndOpensTheGivenLevelsOnly) {
  korvane::testing::TempDir tmp;
  const std::string top = tmp.path() + "/top";
  fs::create_directories(top);
  fs::permissions(top, fs::perms(0700));
  korvane::testing::ScopedUmask closed(077);
  // The count is the number of parents to open above the last directory: with 2, l3, l2 and l1
  // become 0755 and "top" keeps 0700. The trailing slash must not count as a level, or l1 would
  // stay closed.
  auto st = makeWorldReadableDirs(top + "/l1/l2/l3/", 2);

  ASSERT_TRUE(st) << st.error().text();
  for (const std::string& d : {top + "/l1/l2/l3", top + "/l1/l2", top + "/l1"})
    EXPECT_EQ(statOf(d).mode, 0755u) << d;
  EXPECT_EQ(statOf(top).mode, 0700u);
}

// Swaps the first directory it is asked to open up for a link to another one.
class SwappingEnv : public korvane::testing::FaultEnv {
 public:
  explicit SwappingEnv(std::string victim) : victim_(std::move(victim)) {}
  // The swap happens at the last moment before the real mode change, after any check already made
  // on the path. Only an operation that itself refuses to follow links can then leave the victim
  // alone.
  Status chmodDirNoFollow(const std::string& path, uint32_t mode) override {
    // The flag makes the swap happen once, so later calls go straight through to the base class.
    if (!swapped_) {
      swapped_ = true;
      fs::rename(path, path + ".real");
      fs::create_directory_symlink(victim_, path);
    }
    return FaultEnv::chmodDirNoFollow(path, mode);
  }

 private:
  std::string victim_;
  bool swapped_ = false;
};

TEST(MakeWorldReadableDirsTest, ALevelSwappedForALinkAfterTheCheckIsNotOpenedUp) {
  korvane::testing::TempDir tmp;
  const std::string victim = tmp.path() + "/victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms(0700));
  fs::create_directories(tmp.path() + "/top/l1");
  SwappingEnv swapping(victim);
  platform::ScopedEnv scoped(swapping);

  auto st = makeWorldReadableDirs(tmp.path() + "/top/l1", 1);
  ASSERT_FALSE(st);
  // The returned error is not enough: an unchanged mode proves that the link's target was not
  // opened up before the failure was noticed.
  EXPECT_EQ(statOf(victim).mode, 0700u);
}

TEST(MakeWorldReadableDirsTest, RefusesAFileWhereADirectoryBelongs) {
  korvane::testing::TempDir tmp;
  tmp.write("file", "x");
  // The parent of "sub" is a regular file, so the directory cannot be created and the call must
  // return an error.
  auto st = makeWorldReadableDirs(tmp.path() + "/file/sub", 1);
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace korvane::agent
