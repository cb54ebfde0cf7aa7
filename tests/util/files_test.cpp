/*
 * Exercises atomic file replacement, JSON state writing, reading of deployed files, server name
 * checks and message cutting, with real files in temporary directories. Failures are injected by
 * arming a FaultEnv, or a subclass of it, and installing it with platform::ScopedEnv around the
 * call under test. The helpers that inspect the outcome ask platform::defaultEnv() rather than
 * env(), so they look past the installed environment. Most replacement tests end by listing the
 * whole directory, which exposes a leftover staged file as well as a wrong target.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "support/fake_processes.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/recording_env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace korvane::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvane::testing::Fault;
using korvane::testing::FaultEnv;
using korvane::testing::FaultOp;
using korvane::testing::modeOf;
using korvane::testing::readAll;
using korvane::testing::RecordingEnv;
using korvane::testing::TempDir;
using platform::env;

// Folds a failed query and an absent list into a default Dacl, so tests can compare two results
// directly.
platform::Dacl daclOf(const std::string& path) {
  auto sec = platform::defaultEnv().getFileSecurity(path);
  if (!sec || !sec->dacl) return {};
  return *sec->dacl;
}

// A failed listing yields a marker name instead of an empty vector; otherwise an IsEmpty() check
// would pass on a directory that could not be read.
std::vector<std::string> entries(const std::string& dir) {
  auto names = platform::defaultEnv().listDir(dir);
  return names ? *names : std::vector<std::string>{"<unlistable>"};
}

// ---- atomic replacement under injected faults

struct FaultCase {
  FaultOp op;
  bool existing;  // whether the target exists beforehand
};

// The result becomes part of a generated test name, so it must stay alphanumeric. An operation
// added to faultCases() needs its own case here: two that both fell through to "Other" would
// produce duplicate names, which gtest rejects.
std::string opName(FaultOp op) {
  switch (op) {
    case FaultOp::CreateExclusive: return "CreateExclusive";
    case FaultOp::SetFileDacl: return "SetFileDacl";
    case FaultOp::Chmod: return "Chmod";
    case FaultOp::Append: return "Append";
    case FaultOp::Sync: return "Sync";
    case FaultOp::Close: return "Close";
    case FaultOp::Rename: return "Rename";
    default: return "Other";
  }
}

// gtest finds this by argument-dependent lookup, so it has to live in the namespace of FaultCase.
// The slash is fine here because this text only appears in messages, not in test names.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << opName(c.op) << (c.existing ? "/existing" : "/new");
}

class ReplaceAtomicFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  TempDir dir_;
  // The initializer calls dir_, so dir_ must stay declared above it.
  std::string target_ = dir_.file("site.key");
};

// Fails one step of the replacement at a time and checks that the caller sees the error while the
// directory looks as it did before.
TEST_P(ReplaceAtomicFaultTest, TargetUntouchedAndNoStagedFileLeft) {
  const FaultCase& c = GetParam();
  if (c.existing) dir_.write("site.key", "old key bytes", 0600);
  // Taken before the call, because afterwards there would be nothing to compare a changed list
  // with. Without an existing file the value is not used.
  const platform::Dacl before = c.existing ? daclOf(target_) : platform::Dacl{};

  FaultEnv faults;
  faults.arm(c.op, Fault{.error = EIO});
  Status st;
  {
    // The inner scope takes the faults away again before the checks below read the directory.
    platform::ScopedEnv scoped(faults);
    st = replaceAtomicACL(target_, "new key bytes", 0600, newFilePrivate);
  }

  ASSERT_FALSE(st);
  // Exactly one failure shows both that the replacement reached this step and that it did not try
  // the step again.
  EXPECT_EQ(faults.failures(c.op), 1);
  // Compares the system code, not the message, so added context in the text does not matter.
  EXPECT_EQ(platform::sysCode(st.error()), EIO) << st.error().text();
  if (c.existing) {
    EXPECT_EQ(readAll(target_), "old key bytes");
    EXPECT_EQ(daclOf(target_), before);
    // ElementsAre demands the full listing: one extra staged name next to site.key fails the test.
    EXPECT_THAT(entries(dir_.path()), ElementsAre("site.key"));
  } else {
    EXPECT_THAT(entries(dir_.path()), ::testing::IsEmpty());
  }
}

// Crosses seven operations with both starting states, which gives 14 cases. SyncDir is left out
// because its failure does not fail the write; it has its own test below.
std::vector<FaultCase> faultCases() {
  std::vector<FaultCase> out;
  for (FaultOp op : {FaultOp::CreateExclusive, FaultOp::SetFileDacl, FaultOp::Chmod,
                     FaultOp::Append, FaultOp::Sync, FaultOp::Close, FaultOp::Rename})
    for (bool existing : {true, false}) out.push_back({op, existing});
  return out;
}

// Builds names such as SyncExisting and SyncNew. The slash form of PrintTo would not be a valid
// test name.
INSTANTIATE_TEST_SUITE_P(Table, ReplaceAtomicFaultTest, ::testing::ValuesIn(faultCases()),
                         [](const auto& p) {
                           return opName(p.param.op) + (p.param.existing ? "Existing" : "New");
                         });

class ReplaceAtomicTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string target_ = dir_.file("target");
};

// Arms two faults on one path: the append fails first, then the close during cleanup. ENOSPC must
// come back, since EBADF would hide the real cause.
TEST_F(ReplaceAtomicTest, FirstErrorWinsOverCloseFailure) {
  FaultEnv faults;
  faults.arm(FaultOp::Append, Fault{.error = ENOSPC});
  faults.arm(FaultOp::Close, Fault{.error = EBADF});
  platform::ScopedEnv scoped(faults);

  auto st = replaceAtomic(target_, "content", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(platform::sysCode(st.error()), ENOSPC);
  // The file is still closed after the failed append, and only once.
  EXPECT_EQ(faults.calls(FaultOp::Close), 1);
  EXPECT_THAT(entries(dir_.path()), ::testing::IsEmpty());
}

TEST_F(ReplaceAtomicTest, RetriesTakenStagedNames) {
  FaultEnv faults;
  // The first two creations report a taken name and the third goes through, hence three calls
  // below.
  faults.arm(FaultOp::CreateExclusive, Fault{.error = EEXIST, .times = 2});
  platform::ScopedEnv scoped(faults);

  ASSERT_TRUE(replaceAtomic(target_, "content", 0600));
  EXPECT_EQ(faults.calls(FaultOp::CreateExclusive), 3);
  EXPECT_EQ(readAll(target_), "content");
}

TEST_F(ReplaceAtomicTest, GivesUpWhenEveryNameIsTaken) {
  FaultEnv faults;
  faults.arm(FaultOp::CreateExclusive, Fault{.error = EEXIST});
  platform::ScopedEnv scoped(faults);

  auto st = replaceAtomic(target_, "content", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(platform::sysCode(st.error()), EEXIST);
  // The bounds accept from 2 to 99 attempts, so the retry limit can change without touching this
  // test, while a single attempt or an endless loop still fails.
  EXPECT_GT(faults.calls(FaultOp::CreateExclusive), 1);
  EXPECT_LT(faults.calls(FaultOp::CreateExclusive), 100);
}

TEST_F(ReplaceAtomicTest, OtherCreateErrorsAreNotRetried) {
  FaultEnv faults;
  // EEXIST means only that one name is taken. EACCES would meet the next name too, so one call is
  // expected.
  faults.arm(FaultOp::CreateExclusive, Fault{.error = EACCES});
  platform::ScopedEnv scoped(faults);

  EXPECT_FALSE(replaceAtomic(target_, "content", 0600));
  EXPECT_EQ(faults.calls(FaultOp::CreateExclusive), 1);
}

TEST_F(ReplaceAtomicTest, DirectoryIsFlushedAndItsFailureDoesNotUndoTheWrite) {
  FaultEnv faults;
  // The directory is flushed after the rename, when the new content is already in place. Reporting
  // failure then would tell the caller that the old file is still there.
  faults.arm(FaultOp::SyncDir, Fault{.error = EIO});
  platform::ScopedEnv scoped(faults);

  ASSERT_TRUE(replaceAtomic(target_, "content", 0600));
  EXPECT_EQ(faults.calls(FaultOp::SyncDir), 1);
  EXPECT_EQ(readAll(target_), "content");
  EXPECT_THAT(entries(dir_.path()), ElementsAre("target"));
}

TEST_F(ReplaceAtomicTest, AccessListIsSettledBeforeAnyContent) {
  // Fails the write: by then the staged file must already carry its list.
  RecordingEnv rec;
  // Stopping at the append freezes the order of steps: whatever was recorded must have happened
  // before the first byte was written.
  rec.arm(FaultOp::Append, Fault{.error = EIO});
  platform::ScopedEnv scoped(rec);

  EXPECT_FALSE(replaceAtomic(target_, "secret", 0600));
  ASSERT_EQ(rec.daclCalls.size(), 1u);
  // The list must go to the staged name, not to the target path.
  EXPECT_THAT(rec.daclCalls[0].path, HasSubstr("/.ssl-stage-"));
  EXPECT_EQ(rec.calls(FaultOp::Chmod), 1);
}

struct ExistingCase {
  std::string name;
  unsigned mode;
  // The protection that a file written with this mode is expected to have; the test checks this
  // before relying on it.
  bool isProtected;

  friend void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }
};

class ReplaceExistingTest : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ReplaceExistingTest, KeepsTheTargetsListAndProtection) {
  const ExistingCase& c = GetParam();
  TempDir dir;
  const std::string target = dir.write("file", "old", c.mode);
  const platform::Dacl before = daclOf(target);
  // Checks the premise. If both modes gave the same protection, the two cases would no longer
  // differ.
  ASSERT_EQ(before.isProtected, c.isProtected);

  RecordingEnv rec;
  {
    platform::ScopedEnv scoped(rec);
    // The private rule is passed on purpose although the target exists. In the Inherited case it
    // would produce a protected list, so using it by mistake shows up as a changed flag.
    ASSERT_TRUE(replaceAtomicACL(target, "new", c.mode, newFilePrivate));
  }
  // The staged file was given the old list, not the new-file rule.
  ASSERT_EQ(rec.daclCalls.size(), 1u);
  EXPECT_EQ(rec.daclCalls[0].dacl, before);
  EXPECT_EQ(rec.daclCalls[0].isProtected, c.isProtected);

  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(daclOf(target), before);
  EXPECT_THAT(entries(dir.path()), ElementsAre("file"));
}

INSTANTIATE_TEST_SUITE_P(Table, ReplaceExistingTest,
                         ::testing::Values(ExistingCase{"Protected", 0600, true},
                                           ExistingCase{"Inherited", 0644, false}),
                         [](const auto& p) { return p.param.name; });

// ElementsAre also fixes the order of the entries: system, administrators, then the current
// account.
TEST(ReplaceNewFileTest, PrivateRuleGivesExactlyTheThreeEntries) {
  TempDir dir;
  const std::string target = dir.file("state.json");
  ASSERT_TRUE(replaceAtomicACL(target, "{}", 0600, newFilePrivate));

  auto own = env().currentUserSid();
  ASSERT_TRUE(own);
  // Both flags together let files and subdirectories inherit an entry.
  constexpr uint8_t kOICI = platform::kObjectInherit | platform::kContainerInherit;
  const platform::Dacl dacl = daclOf(target);
  EXPECT_TRUE(dacl.isProtected);
  EXPECT_THAT(dacl.aces,
              ElementsAre(platform::Ace{std::string(platform::kSidSystem), platform::kFileAll, kOICI},
                          platform::Ace{std::string(platform::kSidAdministrators),
                                        platform::kFileAll, kOICI},
                          platform::Ace{*own, platform::kFileAll, kOICI}));
  EXPECT_EQ(readAll(target), "{}");
}

// Under the inherit rule the new file must end up with the same list as a plain file created
// beside it.
TEST(ReplaceNewFileTest, InheritRuleAppliesNothing) {
  TempDir dir;
  const std::string target = dir.file("token");
  // What the directory hands down to a plain new file of the same mode.
  const std::string sibling = dir.file("sibling");
  {
    auto f = env().createExclusive(sibling, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->close());
    // The umask can strip bits from the mode given at creation; 077 would turn 0644 into 0600. The
    // explicit chmod makes the sibling a fair comparison.
    ASSERT_TRUE(env().chmod(sibling, 0644));
  }

  RecordingEnv rec;
  {
    platform::ScopedEnv scoped(rec);
    ASSERT_TRUE(replaceAtomicACL(target, "token-body", 0644, newFileInherit));
  }
  // Equal lists alone would not prove this, as applying an identical list would look the same.
  EXPECT_TRUE(rec.daclCalls.empty());
  EXPECT_EQ(daclOf(target), daclOf(sibling));
  EXPECT_EQ(modeOf(target), 0644u);
}

// ---- staged files left by a run that was cut off

// The first write of a run to a folder removes the staged files the agent's
// account left there before the run started, and nothing else.
TEST(StaleStagedFilesTest, FirstWriteToAFolderRemovesOnlyOurStagedFilesOlderThanTheRun) {
  TempDir dir;
  const uint32_t own = ::geteuid();
  struct Case {
    const char* name;
    bool olderThanRun;
    uint32_t uid;
    bool removed;
  };
  // A name qualifies only as the exact prefix followed by one or more digits and nothing else.
  // Each refused name breaks that in one place: no digits, a trailing letter, an extension, or a
  // changed start.
  const Case cases[] = {
      {".ssl-stage-1234567890123456789", true, own, true},
      {".ssl-stage-7", true, own, true},
      {".ssl-stage-8", false, own, false},    // a write still going on
      {".ssl-stage-9", true, 65534, false},   // another account's
      {".ssl-stage-", true, own, false},
      {".ssl-stage-12x", true, own, false},
      {".ssl-stage-12.pem", true, own, false},
      {"x.ssl-stage-12", true, own, false},
      {"ssl-stage-12", true, own, false},
  };
  // A full day puts the files before the start of this run and well past the grace period that the
  // next test covers.
  const auto dayAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& c : cases) {
    // The checking loop below must skip the same cases, or it would look for a file that was never
    // made.
    if (c.uid != own && own != 0) continue;  // giving a file away needs root
    const std::string path = dir.write(c.name, "-----BEGIN CERTIFICATE-----", 0644);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.uid), 0) << c.name;
    // The other file keeps its fresh timestamp, which is later than the start of the process.
    if (c.olderThanRun) std::filesystem::last_write_time(path, dayAgo);
  }
  // A directory with a matching name and an old date has to survive, so the name and age are not
  // enough for removal.
  ASSERT_EQ(::mkdir(dir.file(".ssl-stage-10").c_str(), 0700), 0);
  std::filesystem::last_write_time(dir.file(".ssl-stage-10"), dayAgo);

  // Removal is a side effect of this write. The folder is new to the process, so this counts as
  // its first write there.
  ASSERT_TRUE(replaceAtomic(dir.file("site.crt"), "new", 0644));

  for (const auto& c : cases) {
    if (c.uid != own && own != 0) continue;
    EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(".ssl-stage-10")));
  EXPECT_EQ(readAll(dir.file("site.crt")), "new");
}

// A file staged minutes ago by another process of ours (a daemon beside a
// command that started since) may still be moved into place: it stays,
// though it is older than this run.
TEST(StaleStagedFilesTest, AFileStagedMinutesAgoStaysThoughOlderThanTheRun) {
  TempDir dir;
  korvane::testing::FakeProcesses procs;
  // With the run starting one minute ago, files aged two minutes and one hour both predate it, so
  // only their age can explain the different outcomes.
  procs.starts[procs.currentPid()] = std::chrono::system_clock::now() - std::chrono::minutes(1);
  platform::ScopedProcessApi scoped(procs);
  // File times have their own clock, whose epoch may differ from that of system_clock, so each
  // value takes its now from the matching clock.
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::string recent = dir.write(".ssl-stage-5", "-----BEGIN CERTIFICATE-----", 0600);
  const std::string old = dir.write(".ssl-stage-6", "-----BEGIN CERTIFICATE-----", 0600);
  std::filesystem::last_write_time(recent, now - std::chrono::minutes(2));
  std::filesystem::last_write_time(old, now - std::chrono::hours(1));

  ASSERT_TRUE(replaceAtomic(dir.file("site.crt"), "new", 0644));

  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_FALSE(std::filesystem::exists(old));
}

// ---- local JSON state files

TEST(WriteLocalJSONTest, CreatesPrivateDirectoriesAndFile) {
  TempDir dir;
  // Neither config nor config/state exists yet; the write has to create both.
  const std::string path = dir.file("config/state/bindings.json");
  // ordered_json keeps insertion order, so zeta must be written ahead of alpha.
  nlohmann::ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = {{"name", "站点"}};
  value["list"] = {1, 2};

  ASSERT_TRUE(writeLocalJSON(path, value));
  // Pins the layout byte for byte: two-space indent, non-ASCII text left unescaped, and no newline
  // at the end.
  EXPECT_EQ(readAll(path),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"name\": \"站点\"\n  },\n"
            "  \"list\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(modeOf(dir.file("config")), 0700u);
  EXPECT_EQ(modeOf(dir.file("config/state")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(daclOf(path).isProtected);
}

TEST(WriteLocalJSONTest, MapKeysComeOutSorted) {
  TempDir dir;
  const std::string path = dir.file("m.json");
  // Plain nlohmann::json stores objects in a sorted map, so b is given first here and a still
  // comes out first.
  ASSERT_TRUE(writeLocalJSON(path, nlohmann::json{{"b", true}, {"a", nullptr}}));
  EXPECT_EQ(readAll(path), "{\n  \"a\": null,\n  \"b\": true\n}");
}

TEST(WriteLocalJSONTest, UnencodableValueTouchesNothing) {
  TempDir dir;
  const std::string path = dir.file("sub/bad.json");
  // These two bytes are not valid UTF-8, so the value cannot be serialized. The empty directory
  // afterwards shows that encoding comes before even sub is created.
  auto st = writeLocalJSON(path, nlohmann::json{{"k", std::string("\xff\xfe")}});
  ASSERT_FALSE(st);
  EXPECT_THAT(entries(dir.path()), ::testing::IsEmpty());
}

TEST(WriteLocalJSONTest, DirectoryFailureIsReturnedBeforeAnyFile) {
  TempDir dir;
  FaultEnv faults;
  faults.arm(FaultOp::CreateDirs, Fault{.error = EACCES});
  platform::ScopedEnv scoped(faults);

  auto st = writeLocalJSON(dir.file("sub/x.json"), nlohmann::json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(platform::sysCode(st.error()), EACCES);
  // No staged file may be attempted once its directory could not be made.
  EXPECT_EQ(faults.calls(FaultOp::CreateExclusive), 0);
}

// ---- safe read of deployed files

const std::string kNotRegular =
    "safe deployment requires a regular file, symlink targets must be registered explicitly: ";

TEST(ReadDeployFileTest, Table) {
  TempDir dir;
  const std::string regular = dir.write("cert.pem", "PEM DATA", 0640);
  const std::string link = dir.file("link.pem");
  // The link leads to a readable regular file, so the refusal below can only be due to the link
  // itself.
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  const std::string subdir = dir.file("sub");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string error;  // empty: readable
  };
  const std::vector<Case> cases = {
      {"cert.pem", "certificate paths must be absolute"},
      {"./relative/cert.pem", "certificate paths must be absolute"},
      {link, kNotRegular + link},
      {subdir, kNotRegular + subdir},
  };
  for (const auto& c : cases) {
    auto got = readDeployFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.error);
  }

  auto missing = readDeployFile(dir.file("missing.pem"));
  ASSERT_FALSE(missing);
  // A missing file must stay recognisable as not found instead of getting the refusal text for
  // irregular entries.
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();

  auto got = readDeployFile(regular);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->path, regular);
  EXPECT_EQ(got->content, "PEM DATA");
  // Only the permission bits are expected, without the file type bits of a raw st_mode.
  EXPECT_EQ(got->perm, 0640u);
}

// Swaps the entry right after it was examined, as a racing local user could.
class SwappingEnv : public FaultEnv {
 public:
  std::function<void()> afterLstat;
  // The real lstat runs first and its answer is kept, so the caller receives facts about the old
  // entry while the path already leads to the new one.
  Result<platform::FileInfo> lstat(const std::string& path) override {
    auto info = FaultEnv::lstat(path);
    if (afterLstat) afterLstat();
    return info;
  }
};

TEST(ReadDeployFileTest, EntrySwappedAfterTheCheckIsRefused) {
  TempDir dir;
  const std::string target = dir.write("cert.pem", "examined", 0644);
  const std::string secret = dir.write("secret.key", "PRIVATE", 0600);
  const std::string other = dir.write("other.pem", "substitute", 0644);

  struct Swap {
    std::string name;
    std::function<void()> act;
  };
  // The first swap puts another regular file in place, so checking the type again would not notice
  // it; the reader has to tell that it is a different file. The second turns the path into a link
  // to the private file.
  const std::vector<Swap> swaps = {
      {"other regular file", [&] { ::rename(other.c_str(), target.c_str()); }},
      {"symbolic link",
       [&] {
         ::unlink(target.c_str());
         ::symlink(secret.c_str(), target.c_str());
       }},
  };
  for (const auto& s : swaps) {
    // Declared before the ScopedEnv that refers to it, so it is destroyed after it.
    SwappingEnv swapping;
    swapping.afterLstat = s.act;
    platform::ScopedEnv scoped(swapping);
    auto got = readDeployFile(target);
    ASSERT_FALSE(got) << s.name;
    EXPECT_EQ(got.error().text(), kNotRegular + target) << s.name;
    // Restore a regular file for the next swap.
    ::unlink(target.c_str());
    dir.write("cert.pem", "examined", 0644);
  }
}

// ---- server names and message cutting

TEST(ServerNameTest, Placeholders) {
  struct Case {
    std::string name;
    bool placeholder;
  };
  const std::vector<Case> cases = {
      {"", true},           {"localhost", true},  {"_", true},
      {"host:8080", true},  {"::1", true},        {"10.0.0.1", true},
      {"300.1.1.1", true},  {"Localhost", false}, {"1.2.3", false},
      {"example.test", false}, {"*.example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlaceholderServerName(c.name), c.placeholder) << c.name;
}

TEST(ServerNameTest, IPv4Shapes) {
  struct Case {
    std::string name;
    bool shape;
  };
  // The shape is four non-empty groups of ASCII digits separated by dots, with no limit on value
  // or leading zeros. A full-width digit does not count.
  const std::vector<Case> cases = {
      {"999.1.1.1", true},  {"01.002.3.4", true}, {"1.2.3", false},   {"1.2.3.4.", false},
      {"1.2.3.4.5", false}, {"1..3.4", false},    {".1.2.3", false},  {"1.2.3.x", false},
      {"1.2.3.-4", false},  {"", false},          {"1.2.3.4 ", false}, {"１.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyIPv4(c.name), c.shape) << c.name;
}

// The count is in repetitions, not bytes: 400 copies of a three-byte character make 1200 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateMessageTest, CutsAtCharacterBoundaryWithin900Bytes) {
  struct Case {
    std::string name;
    std::string text;
    size_t size;
  };
  // The cut falls on the last whole character within 900 bytes. Three-byte characters fit exactly,
  // 300 times 3. One letter plus 449 two-byte characters gives 899, and one more would reach 901.
  const std::vector<Case> cases = {
      {"three-byte characters", repeat("中", 400), 900},
      {"two-byte after one letter", "a" + repeat("é", 500), 899},
      {"ascii over the limit", std::string(1000, 'x'), 900},
      {"exactly 900", std::string(900, 'y'), 900},
      {"short", "短消息", 9},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    const std::string got = truncateMessage(c.text);
    EXPECT_EQ(got.size(), c.size) << c.name;
    // The result must be a plain prefix, so no ellipsis or other marker is added.
    EXPECT_EQ(got, c.text.substr(0, c.size)) << c.name;
  }
}

}  // namespace
}  // namespace korvane::util
