/*
 * Checks the mapping between access lists and what a POSIX file can hold: its owner, group, mode
 * bits and extended access list. Reading turns those into entries, with two fixed accounts first,
 * then the owner, groups and named users, and everyone last. Setting goes the other way and has to
 * fit the readers into one group and the bits for others, or refuse without changing anything. A
 * list reads back as protected when group and others have no access.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/access_control.h"
#include "platform/env.h"
#include "support/access_list.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::modeOf;
using korvane::testing::TempDir;

constexpr uint8_t kOICI = kObjectInherit | kContainerInherit;

std::string ownSid() { return sidForUid(::geteuid()); }

// In the order that reading produces, since the tests compare whole lists.
Dacl privateDacl() {
  return {{{std::string(kSidSystem), kFileAll, kOICI},
           {std::string(kSidAdministrators), kFileAll, kOICI},
           {ownSid(), kFileAll, kOICI}},
          true};
}

// Uses EXPECT because ASSERT works only in functions that return void. If stat fails, the zeroed
// struct makes the result 0.
gid_t groupOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

// A group this process may give its files other than their current one.
std::optional<gid_t> spareGroup(gid_t current) {
  // Root may pick any group, so it takes 33, or 34 if the file is already in 33. Other accounts
  // can only use groups they belong to.
  if (::geteuid() == 0) return current == 33 ? 34 : 33;
  // Called with size 0, getgroups returns just the count, which sizes the vector for the second
  // call.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (gid_t g : groups)
    if (g != current) return g;
  return std::nullopt;
}

// The file starts at 0644, so 0600 at the end shows that setting the list took away the read bits
// of group and others.
TEST(FileSecurity, PrivateDaclOnNewFileReadsBackExactly) {
  TempDir dir;
  auto path = dir.write("key.pem", "secret", 0644);
  ASSERT_TRUE(restrictWithReaders(path, {}));

  auto sec = env().getFileSecurity(path);
  ASSERT_TRUE(sec) << sec.error().text();
  EXPECT_EQ(sec->ownerSid, ownSid());
  ASSERT_TRUE(sec->dacl);
  EXPECT_EQ(*sec->dacl, privateDacl()) << formatSddlDacl(*sec->dacl);
  EXPECT_EQ(modeOf(path), 0600u);
}

// Named users and groups of an access list are entries of their own with
// what the mask leaves them, the file's group too; read by name and through
// an open descriptor alike.
TEST(FileSecurity, AccessListEntriesReadBackAfterTheMask) {
  TempDir dir;
  if (auto why = korvane::testing::accessListsUnsupported(dir.path())) GTEST_SKIP() << *why;
  auto path = dir.write("site.conf", "", 0600);
  // The mask r-x limits all three: the file's group keeps r of rw-, the named user keeps r-x of
  // rwx, and the named group keeps x of -wx. No write access is left in any of them.
  ASSERT_EQ(korvane::testing::setAccessList(path, "g::rw-,u:65534:rwx,g:65534:-wx,m::r-x"), "");
  auto file = env().openRegularNoFollow(path);
  ASSERT_TRUE(file) << file.error().text();
  // The file's group comes before the named entries. Others have no bits and so get no entry, and
  // the list is unprotected because more than the owner has access.
  const Dacl expected = {{{std::string(kSidSystem), kFileAll, kOICI},
                          {std::string(kSidAdministrators), kFileAll, kOICI},
                          {ownSid(), kFileAll, kOICI},
                          {sidForGid(groupOf(path)), kFileRead, kOICI},
                          {sidForUid(65534), kFileRead | kFileExecute, kOICI},
                          {sidForGid(65534), kFileExecute, kOICI}},
                         false};
  auto byName = env().getFileSecurity(path);
  auto byHandle = env().getOpenFileSecurity(*file, path);
  for (const auto* sec : {&byName, &byHandle}) {
    ASSERT_TRUE(*sec) << sec->error().text();
    ASSERT_TRUE((*sec)->dacl);
    EXPECT_EQ(*(*sec)->dacl, expected) << formatSddlDacl(*(*sec)->dacl);
  }
}

// In 0644 the group and the others each have read, which gives two entries after the three fixed
// ones. Having them there is what makes the list unprotected.
TEST(FileSecurity, InheritedWorldReadableFileIsUnprotected) {
  TempDir dir;
  auto path = dir.write("token", "x", 0644);
  auto sec = env().getFileSecurity(path);
  ASSERT_TRUE(sec && sec->dacl);
  Dacl want{{{std::string(kSidSystem), kFileAll, kOICI},
             {std::string(kSidAdministrators), kFileAll, kOICI},
             {ownSid(), kFileAll, kOICI},
             {sidForGid(groupOf(path)), kFileRead, kOICI},
             {std::string(kSidEveryone), kFileRead, kOICI}},
            false};
  EXPECT_EQ(*sec->dacl, want) << formatSddlDacl(*sec->dacl);
}

TEST(FileSecurity, WorldWritableDirectoryGrantsEveryoneWrite) {
  TempDir dir;
  auto sub = dir.file("shared");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask and chmod's is not, so the open bits are set in a second
  // step.
  ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
  auto sec = env().getFileSecurity(sub);
  ASSERT_TRUE(sec && sec->dacl);
  ASSERT_FALSE(sec->dacl->aces.empty());
  const Ace& last = sec->dacl->aces.back();
  EXPECT_EQ(last.sid, kSidEveryone);
  // The bits rwx for others become exactly read, write and execute, not the full access that the
  // owner's entry gets.
  EXPECT_EQ(last.mask, kFileRead | kFileWrite | kFileExecute);
  EXPECT_FALSE(sec->dacl->isProtected);
}

// Mode 0500 lacks write, so the owner's entry, third after the two fixed ones, is read and execute
// in place of full access. With no bits for group or others there are no further entries.
TEST(FileSecurity, OwnerWithoutWriteGetsOnlyItsBits) {
  TempDir dir;
  auto path = dir.write("ro", "x", 0500);
  auto sec = env().getFileSecurity(path);
  ASSERT_TRUE(sec && sec->dacl);
  ASSERT_EQ(sec->dacl->aces.size(), 3u);
  EXPECT_EQ(sec->dacl->aces[2].mask, kFileRead | kFileExecute);
  EXPECT_TRUE(sec->dacl->isProtected);
}

// Covers gaining protection, losing it, and swapping one open bit for another. The flag is handed
// to setFileDacl separately from the list, so both have to arrive.
TEST(FileSecurity, CopyingDaclKeepsProtectionBothWays) {
  struct Case {
    uint32_t sourceMode;
    uint32_t stagedMode;
    bool wantProtected;
  };
  for (auto c : {Case{0600, 0644, true}, Case{0644, 0600, false}, Case{0640, 0604, false}}) {
    TempDir dir;
    auto source = dir.write("source", "a", c.sourceMode);
    auto staged = dir.write("staged", "b", c.stagedMode);
    auto sec = env().getFileSecurity(source);
    ASSERT_TRUE(sec && sec->dacl);
    ASSERT_TRUE(env().setFileDacl(staged, *sec->dacl, sec->dacl->isProtected));
    auto copied = env().getFileSecurity(staged);
    ASSERT_TRUE(copied && copied->dacl);
    EXPECT_EQ(*copied->dacl, *sec->dacl) << std::oct << c.sourceMode;
    EXPECT_EQ(copied->dacl->isProtected, c.wantProtected);
    // The owner's bits come from the staged file and the rest from the source. In the third case
    // that is 0600 | 040 = 0640, and the staged file's 4 for others is cleared.
    EXPECT_EQ(modeOf(staged), (c.stagedMode & 0700) | (c.sourceMode & 077));
  }
}

// Mode bits can name only one group, so granting read to another one means changing the file's
// group to it and setting the group read bit.
TEST(FileSecurity, GroupEntryBecomesTheFilesGroup) {
  TempDir dir;
  auto path = dir.write("shared.pem", "x", 0600);
  auto spare = spareGroup(groupOf(path));
  if (!spare) GTEST_SKIP() << "no second group to hand the file to";
  auto dacl = parseSddlDacl("D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;" + sidForGid(*spare) +
                            ")(A;OICI;FA;;;" + ownSid() + ")");
  ASSERT_TRUE(dacl);
  ASSERT_TRUE(env().setFileDacl(path, *dacl, true));
  EXPECT_EQ(groupOf(path), *spare);
  EXPECT_EQ(modeOf(path), 0640u);
}

// Mode bits have no place for a second user, so the reader is let in through its primary group,
// which also gives read to that group's other members. Naming both the user and that same group is
// no conflict, as both come down to group 1.
TEST(FileSecurity, OtherUserEntryGrantsItsPrimaryGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another group";
  // uid 1 is "daemon" with primary group 1 on Debian.
  for (const auto& readers : std::vector<std::vector<std::string>>{
           {"S-1-22-1-1"}, {"S-1-22-1-1", "S-1-22-2-1"}}) {
    TempDir dir;
    auto path = dir.write("cert.pem", "x", 0600);
    ASSERT_TRUE(restrictWithReaders(path, readers)) << readers.size();
    EXPECT_EQ(groupOf(path), 1u);
    EXPECT_EQ(modeOf(path), 0640u);
  }
}

TEST(FileSecurity, RootAndOwnAccountNeedNoGroup) {
  TempDir dir;
  auto path = dir.write("key.pem", "x", 0600);
  // As root, a file of another owner shows whether root itself is skipped.
  if (::geteuid() == 0) {
    // A gid of -1 tells chown to leave the group alone, so the comparison below sees only what
    // restrictWithReaders does.
    ASSERT_EQ(::chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  }
  const gid_t group = groupOf(path);
  // Neither reader needs a bit: root is not held back by modes, and the own account already has
  // its own entry. The group and 0600 therefore stay as they are.
  auto st = restrictWithReaders(path, {sidForUid(0), ownSid()});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(groupOf(path), group);
  EXPECT_EQ(modeOf(path), 0600u);
}

// A file has one group, so readers that need two different ones cannot all be served. The pairs
// are two groups, two users, and a user with a foreign group. The call must fail before the group
// or the mode has changed, not serve the first reader only.
TEST(FileSecurity, ReadersInTwoGroupsAreRefused) {
  // daemon (uid 1) and bin (uid 2) have the primary groups 1 and 2 on Debian.
  const std::vector<std::vector<std::string>> cases = {
      {"S-1-22-2-1", "S-1-22-2-2"},
      {"S-1-22-1-1", "S-1-22-1-2"},
      {"S-1-22-1-1", "S-1-22-2-2"},
  };
  for (const auto& readers : cases) {
    TempDir dir;
    auto path = dir.write("key.pem", "x", 0644);
    const gid_t group = groupOf(path);
    auto st = restrictWithReaders(path, readers);
    ASSERT_FALSE(st) << readers[0] << " " << readers[1];
    EXPECT_EQ(sysCode(st.error()), EINVAL) << st.error().text();
    EXPECT_EQ(groupOf(path), group);
    EXPECT_EQ(modeOf(path), 0644u);
  }
}

// WD and AU both land on the bits for others: read 4 plus write 2, and 1 more because read on a
// directory is of little use without traverse. With the owner's 7 and nothing for the group that
// makes 0707.
TEST(FileSecurity, EveryoneEntriesSetOtherBitsAndDirectoryReadImpliesTraverse) {
  TempDir dir;
  auto sub = dir.file("managed");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto dacl = parseSddlDacl("D:(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)(A;OICI;FW;;;AU)");
  ASSERT_TRUE(dacl);
  ASSERT_TRUE(env().setFileDacl(sub, *dacl, false));
  EXPECT_EQ(modeOf(sub), 0707u);
}

// This SID matches no local user or group. Unlike readers that are no SID at all, it is refused
// with EINVAL, and the file keeps its mode.
TEST(FileSecurity, UnknownAccountIsRefusedAndChangesNothing) {
  TempDir dir;
  auto path = dir.write("x", "x", 0644);
  auto dacl = parseSddlDacl("D:P(A;OICI;FR;;;S-1-5-21-1-2-3-1013)");
  ASSERT_TRUE(dacl);
  auto st = env().setFileDacl(path, *dacl, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(sysCode(st.error()), EINVAL);
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(FileSecurity, MissingFileIsNotFound) {
  TempDir dir;
  auto sec = env().getFileSecurity(dir.file("absent"));
  ASSERT_FALSE(sec);
  EXPECT_TRUE(isNotFound(sec.error()));
}

}  // namespace
}  // namespace korvane::platform
