/*
 * Checks how access lists end up on files: the text form of a private list, setting one with extra
 * readers, handing a target's list to a staged file, securing a managed directory and making a
 * private backup directory. Tests that care only about the requested list install a RecordingEnv
 * with apply off and look at daclCalls. The others let the call reach files in a TempDir and read
 * back the mode or the security. Errors are injected with FaultEnv, and replacements of the
 * environment or the process list are held by scoped objects, so they end with the test or loop
 * pass that made them.
 */
#include "platform/access_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "support/fake_processes.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/recording_env.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::FakeProcesses;
using korvane::testing::Fault;
using korvane::testing::FaultEnv;
using korvane::testing::FaultOp;
using korvane::testing::modeOf;
using korvane::testing::RecordingEnv;
using korvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Expected entries carry both inherit flags, for plain files as well as directories, matching the
// OICI in the text form.
constexpr uint8_t kOICI = kObjectInherit | kContainerInherit;

// Taken from the effective uid at run time, so expected lists are right for whichever account runs
// the tests, root included.
std::string ownSid() { return sidForUid(::geteuid()); }

// The expected list in its exact order: two fixed accounts, then the own account, all with full
// access, then one read entry per reader in the order given. Tests compare whole lists against it,
// so a change of order in the code under test shows up as a failure.
Dacl privateDacl(std::vector<std::string> readers = {}) {
  Dacl d{{{std::string(kSidSystem), kFileAll, kOICI},
          {std::string(kSidAdministrators), kFileAll, kOICI},
          {ownSid(), kFileAll, kOICI}},
         true};
  for (auto& r : readers) d.aces.push_back({std::move(r), kFileRead, kOICI});
  return d;
}

// The P after "D:" marks the list as protected. FA is full access and FR is read, so the own
// account gets FA while a user and a group passed as readers both get FR.
TEST(PrivateDaclText, ListsOwnAccountThenReaders) {
  EXPECT_EQ(privateDaclText("S-1-22-1-5", {"S-1-22-1-33", "S-1-22-2-7"}),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-22-1-5)"
            "(A;OICI;FR;;;S-1-22-1-33)(A;OICI;FR;;;S-1-22-2-7)");
}

// Of the four readers only "S-1-22-1-33" is a whole SID: one is a plain name, one is empty and one
// stops before its last number. The bad ones are dropped without an error, and the list is still
// set once with the good one.
TEST(RestrictWithReaders, SkipsReadersThatAreNoSid) {
  RecordingEnv rec;
  // With apply off the call is only recorded, which is why a path that does not exist will do.
  rec.apply = false;
  ScopedEnv scoped(rec);
  ASSERT_TRUE(restrictWithReaders("/nowhere", {"nginx", "S-1-22-1-33", "", "S-1-22-1-"}));
  ASSERT_EQ(rec.daclCalls.size(), 1u);
  EXPECT_EQ(rec.daclCalls[0].dacl, privateDacl({"S-1-22-1-33"}));
  EXPECT_TRUE(rec.daclCalls[0].isProtected);
}

// The own account's SID is needed to build the list, so failing to get it must end the call before
// the file is touched. The mode staying 0644 shows that nothing was set.
TEST(RestrictWithReaders, TokenFailureIsReturned) {
  FaultEnv faults;
  faults.arm(FaultOp::CurrentUserSid, {.error = EACCES});
  ScopedEnv scoped(faults);
  TempDir dir;
  auto path = dir.write("f", "x", 0644);
  auto st = restrictWithReaders(path, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(sysCode(st.error()), EACCES);
  EXPECT_EQ(modeOf(path), 0644u);
}

// Pids 10 and 11 differ only in the case of the name and share an account, so that account is
// expected once. Pid 12 is another program whose account must stay out of the list, and pid 13 has
// no readable image or owner and must not make the lookup fail.
class NewTargetRule : public ::testing::Test {
 protected:
  void SetUp() override {
    procs.table = {
        {10, "nginx", "/opt/nginx/nginx", "S-1-22-1-33"},
        {11, "NGINX", "/opt/nginx/nginx", "S-1-22-1-33"},
        {12, "sshd", "/usr/sbin/sshd", "S-1-22-1-0"},
        {13, "nginx", std::nullopt, std::nullopt},
    };
  }
  FakeProcesses procs;
  // Has no effect until a test installs it with ScopedEnv. The tests that check modes leave it out
  // so that their calls reach the disk.
  RecordingEnv rec;
  TempDir dir;
};

TEST_F(NewTargetRule, EachRuleGivesItsList) {
  rec.apply = false;
  ScopedEnv scopedEnv(rec);
  ScopedProcessApi scopedProcs(procs);
  struct Case {
    int rule;
    std::optional<Dacl> want;  // absent: nothing is set
  };
  // The last two rows pass bare numbers instead of a named rule and expect the private list, so an
  // unrecognised rule does not leave the file as it was.
  const Case cases[] = {
      {newFilePrivate, privateDacl()},
      {newFileInherit, std::nullopt},
      {newFileNginxReadable, privateDacl({"S-1-22-1-33"})},
      {7, privateDacl()},
      {-1, privateDacl()},
  };
  // One staged file serves all the rows, because nothing recorded here is applied to it.
  auto staged = dir.write(".ssl-stage-1", "", 0644);
  for (const auto& c : cases) {
    // The recorder keeps adding to its list, so it is emptied for each row. Otherwise the count of
    // one below would include earlier rows.
    rec.daclCalls.clear();
    ASSERT_TRUE(preserveFileOwner(dir.file("new.pem"), staged, c.rule)) << c.rule;
    if (!c.want) {
      EXPECT_THAT(rec.daclCalls, IsEmpty()) << c.rule;
      continue;
    }
    ASSERT_EQ(rec.daclCalls.size(), 1u) << c.rule;
    EXPECT_EQ(rec.daclCalls[0].path, staged);
    EXPECT_EQ(rec.daclCalls[0].dacl, *c.want)
        << c.rule << " " << formatSddlDacl(rec.daclCalls[0].dacl);
  }
}

// With no nginx process there is no reader to add. The call still succeeds and sets the plain
// private list, which on disk is 0600: no bits for group or others.
TEST_F(NewTargetRule, NginxReadableWithoutNginxIsPrivate) {
  procs.table.clear();
  ScopedProcessApi scopedProcs(procs);
  auto staged = dir.write(".ssl-stage-2", "", 0644);
  ASSERT_TRUE(preserveFileOwner(dir.file("key.pem"), staged, newFileNginxReadable));
  auto sec = env().getFileSecurity(staged);
  ASSERT_TRUE(sec && sec->dacl);
  EXPECT_EQ(*sec->dacl, privateDacl());
  EXPECT_EQ(modeOf(staged), 0600u);
}

// This rule reports success without setting a list, so the staged file keeps the 0644 it was
// written with.
TEST_F(NewTargetRule, InheritLeavesTheStagedFileAsItIs) {
  auto staged = dir.write(".ssl-stage-3", "", 0644);
  ASSERT_TRUE(preserveFileOwner(dir.file("token"), staged, newFileInherit));
  EXPECT_EQ(modeOf(staged), 0644u);
}

// Here the target's directory is missing too, not just the file. That must take the same path as a
// missing file and apply the rule, not come back as an error.
TEST_F(NewTargetRule, TargetUnderMissingDirectoryCountsAsNew) {
  auto staged = dir.write(".ssl-stage-4", "", 0644);
  ASSERT_TRUE(preserveFileOwner(dir.file("absent/key.pem"), staged, newFilePrivate));
  EXPECT_EQ(modeOf(staged), 0600u);
}

TEST(PreserveFileOwner, ExistingTargetPassesItsListOn) {
  for (uint32_t targetMode : {0600u, 0644u, 0640u}) {
    TempDir dir;
    auto target = dir.write("cert.pem", "old", targetMode);
    // The staged file starts with a mode that no target has, so leftovers would show. For a target
    // of 0640 the result is 0600 | 040 = 0640: the group bit is gained and the 4 for others is
    // gone.
    auto staged = dir.write(".ssl-stage-5", "", 0604);
    // The rule is for new files only.
    ASSERT_TRUE(preserveFileOwner(target, staged, newFileInherit));
    auto want = env().getFileSecurity(target);
    auto got = env().getFileSecurity(staged);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got->dacl, *want->dacl) << std::oct << targetMode;
    // The list reads back as protected only if group and others have no bits: 0600 & 077 is 0,
    // while 0644 gives 044 and 0640 gives 040.
    EXPECT_EQ(got->dacl->isProtected, (targetMode & 077) == 0);
    EXPECT_EQ(modeOf(staged), 0600u | (targetMode & 077));
  }
}

// The link leads to a file of another account with mode 0666. If it were followed, the staged file
// would take on that file's open bits or its owner; instead it must stay with the running account
// at 0600.
TEST(PreserveFileOwner, NothingIsCopiedThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another account";
  TempDir dir;
  auto theirs = dir.write("theirs", "x", 0666);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string link = dir.file("link.pem");
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  auto staged = dir.write(".ssl-stage-8", "", 0600);
  ASSERT_TRUE(preserveFileOwner(link, staged, newFilePrivate));
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Only "not found" makes a target count as new. Any other read error must stop the call, or an
// existing file with a list that could not be read would be replaced under the rule for new files.
// The zero set calls and the unchanged mode show that it stopped in time.
TEST(PreserveFileOwner, ReadFailureOtherThanNotFoundIsReturned) {
  FaultEnv faults;
  faults.arm(FaultOp::GetFileSecurity, {.error = EACCES});
  ScopedEnv scoped(faults);
  TempDir dir;
  auto staged = dir.write(".ssl-stage-6", "", 0644);
  auto st = preserveFileOwner(dir.file("cert.pem"), staged, newFilePrivate);
  ASSERT_FALSE(st);
  EXPECT_EQ(sysCode(st.error()), EACCES);
  EXPECT_EQ(faults.calls(FaultOp::SetFileDacl), 0);
  EXPECT_EQ(modeOf(staged), 0644u);
}

// The target's list is read without trouble and only setting it on the staged file fails, so this
// covers the second half of the copy.
TEST(PreserveFileOwner, SetFailureIsReturned) {
  FaultEnv faults;
  faults.arm(FaultOp::SetFileDacl, {.error = EPERM});
  ScopedEnv scoped(faults);
  TempDir dir;
  auto target = dir.write("cert.pem", "old", 0600);
  auto staged = dir.write(".ssl-stage-7", "", 0644);
  auto st = preserveFileOwner(target, staged, newFilePrivate);
  ASSERT_FALSE(st);
  EXPECT_EQ(sysCode(st.error()), EPERM);
}

TEST(SecureManagedDir, WithoutNginxChangesNothing) {
  FakeProcesses procs;
  ScopedProcessApi scopedProcs(procs);
  TempDir dir;
  auto managed = dir.file("managed");
  ASSERT_EQ(::mkdir(managed.c_str(), 0755), 0);
  ASSERT_TRUE(secureManagedDir(managed));
  EXPECT_EQ(modeOf(managed), 0755u);
}

// The second process runs as the own account, which is then listed twice: once with full access
// and once as a reader. Readers follow the order of the process table.
TEST(SecureManagedDir, GrantsTheNginxAccountsRead) {
  FakeProcesses procs;
  procs.table = {{20, "nginx", "/usr/sbin/nginx", "S-1-22-1-33"},
                 {21, "nginx", "/usr/sbin/nginx", ownSid()}};
  ScopedProcessApi scopedProcs(procs);
  RecordingEnv rec;
  rec.apply = false;
  ScopedEnv scoped(rec);
  ASSERT_TRUE(secureManagedDir("/srv/managed"));
  ASSERT_EQ(rec.daclCalls.size(), 1u);
  EXPECT_EQ(rec.daclCalls[0].dacl, privateDacl({"S-1-22-1-33", ownSid()}));
}

TEST(PrivateBackupDirectory, MakesAPrivateDirectory) {
  TempDir dir;
  auto made = privateBackupDirectory(dir.path());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(dirName(*made), dir.path());
  auto name = baseName(*made);
  ASSERT_THAT(name, StartsWith(".ssl-backup-"));
  auto digits = name.substr(std::string(".ssl-backup-").size());
  // Checked on its own because find_first_not_of returns npos for an empty string, so a name
  // without digits would pass the next check.
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(modeOf(*made), 0700u);
  auto sec = env().getFileSecurity(*made);
  ASSERT_TRUE(sec && sec->dacl);
  EXPECT_EQ(*sec->dacl, privateDacl());

  // The first directory still exists at this point, so the second call has to find another name
  // under the same parent.
  auto second = privateBackupDirectory(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *made);
}

// Each pass breaks a different step: creating the directory, setting its list, or looking up the
// own account. Whichever step fails, the parent must be empty afterwards, so a directory already
// made has to be removed again.
TEST(PrivateBackupDirectory, FailureLeavesNothingBehind) {
  for (FaultOp op : {FaultOp::CreateDir, FaultOp::SetFileDacl, FaultOp::CurrentUserSid}) {
    TempDir dir;
    FaultEnv faults;
    faults.arm(op, {.error = EIO});
    ScopedEnv scoped(faults);
    auto made = privateBackupDirectory(dir.path());
    ASSERT_FALSE(made) << static_cast<int>(op);
    EXPECT_EQ(sysCode(made.error()), EIO);
    // Goes to the default environment directly, past the one with the armed fault.
    auto left = defaultEnv().listDir(dir.path());
    ASSERT_TRUE(left);
    EXPECT_THAT(*left, IsEmpty()) << static_cast<int>(op);
  }
}

}  // namespace
}  // namespace korvane::platform
