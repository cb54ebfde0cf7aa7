// The refusal of a file that others may change says who may, in words.
#include "util/trusted_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/security.h"
#include "support/access_list.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace korvane::util {
namespace {

// The real descriptors, with one more entry on one path.
class GrantingEnv : public testing::FaultEnv {
 public:
  // Compared as plain text with the path asked for, so it has to be the resolved path.
  std::string path;
  platform::Ace extra;
  Result<platform::SecurityInfo> getFileSecurity(const std::string& p) override {
    auto info = FaultEnv::getFileSecurity(p);
    // Added on each call to a freshly fetched descriptor, so a change of extra between cases takes
    // effect on the next check. A descriptor without a list is passed on unchanged.
    if (info && info->dacl && p == path) info->dacl->aces.push_back(extra);
    return info;
  }
};

constexpr uid_t kNobody = 65534;

// The name of this group differs between systems, so the expected text looks it up, and uses the
// number if the group has no entry.
std::string groupNamed(gid_t gid) {
  const struct group* g = ::getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

std::string userNamed(uid_t uid) {
  const struct passwd* p = ::getpwuid(uid);
  return p ? p->pw_name : "?";
}

TEST(TrustedFileTest, TheRefusalSaysInWordsWhoMayWrite) {
  constexpr uint32_t kNoAccount = 54321;
  // The case for a bare uid needs a number without an account; if this system has one, the
  // expected wording would not apply.
  ASSERT_EQ(::getpwuid(kNoAccount), nullptr);
  struct Case {
    std::string sid, who;
  };
  // Each text carries its own spacing: one that ends in a name or an identifier has a space before
  // the word that follows, one that ends in Chinese has none. An identifier that stands for no
  // local user or group is shown as it is.
  const std::vector<Case> cases = {
      {std::string(platform::kSidEveryone), "所有用户"},
      {std::string(platform::kSidAuthenticatedUsers), "所有已登录的用户"},
      {platform::sidForGid(kNobody), "组 " + groupNamed(kNobody) + " 的成员"},
      {platform::sidForUid(kNobody), "用户 " + userNamed(kNobody) + " "},
      {platform::sidForUid(kNoAccount), "uid 为 54321 的用户"},
      {"S-1-5-21-1-2-3-1001", "账户 S-1-5-21-1-2-3-1001 "},
  };
  testing::TempDir dir;
  GrantingEnv env;
  // Mode 0600 gives others nothing, so the entry added by the environment is the only reason for a
  // refusal.
  env.path = std::filesystem::canonical(dir.write("site.conf", "server {}\n", 0600));
  platform::ScopedEnv scoped(env);
  for (const auto& c : cases) {
    env.extra = {c.sid, platform::kFileWrite, 0};
    auto trusted = trustedRealPath(env.path);
    ASSERT_FALSE(trusted) << c.sid;
    EXPECT_EQ(trusted.error().text(), env.path + " 允许" + c.who + "写入") << c.sid;
  }
}

// A folder chain below a temporary folder; each step is made with the mode
// and owner given.
class ChainTest : public ::testing::Test {
 protected:
  // Skipping here also keeps the test body from running. Root is needed because the chains hand
  // files and folders to another account.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another account";
    // The refusals name resolved paths, so the base is resolved too, in case the temporary folder
    // is reached through a link.
    base_ = std::filesystem::canonical(dir_.path()).string();
  }

  std::string folder(const std::string& rel, mode_t mode, uid_t owner = 0) const {
    std::string path = base_ + "/" + rel;
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    // Set explicitly because the umask would trim the mode at creation; 0777 could otherwise end
    // up as 0755. Calling this for a folder that exists just resets its owner and mode.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // The owner alone varies here: with mode 0644 nobody but the owner may write.
  std::string file(const std::string& rel, uid_t owner = 0) const {
    std::string path = dir_.write(rel, "server {}\n", 0644);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return std::filesystem::canonical(path).string();
  }

  struct Case {
    std::string name;
    // Stored as a function so that the check runs inside expect, after the whole chain has been
    // built.
    std::function<Result<std::string>()> check;
    std::string error;  // empty: trusted; "{base}" stands for the base folder
  };

  void expect(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      auto got = c.check();
      if (c.error.empty()) {
        EXPECT_TRUE(got) << c.name << ": " << got.error().text();
        continue;
      }
      std::string want = c.error;
      // The 6 is the length of "{base}". Each expected error must contain it, because replace
      // throws when find comes back without a position.
      want.replace(want.find("{base}"), 6, base_);
      // A fatal failure leaves this helper at once, so the remaining cases of the table are not
      // run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), want) << c.name;
    }
  }

  testing::TempDir dir_;
  std::string base_;
};

// Others may add entries to a sticky folder but not remove or rename one
// they do not own; /tmp itself is one, above every chain here.
TEST_F(ChainTest, AStickyFolderKeepsRootsEntriesSafeAndNoOneElses) {
  // Three chains in one tree: root's entries in a sticky folder, another account's entries in the
  // same folder, and root's entries in a folder open to everyone. Parents are made before what
  // they hold.
  folder("sticky", 01777);
  folder("sticky/root", 0755);
  file("sticky/root/site.conf");
  file("sticky/root.conf");
  folder("sticky/theirs", 0755, kNobody);
  file("sticky/theirs/site.conf");
  file("sticky/theirs.conf", kNobody);
  folder("open", 0777);
  folder("open/root", 0755);
  file("open/root/site.conf");
  const std::string b = base_;
  // The sticky folder passes as a step on the way to root's own entry, yet is refused when it is
  // itself the folder asked for. Below it the owner decides, so "theirs" is refused although the
  // file inside belongs to root. In "open", others could rename root's folder and put their own in
  // its place, so "open" is named even when the path asked for lies deeper.
  expect({
      {"sticky, root's folder below", [b] { return trustedRealPath(b + "/sticky/root/site.conf"); }, ""},
      {"sticky, root's file in it", [b] { return trustedRealPath(b + "/sticky/root.conf"); }, ""},
      {"sticky, the folder below asked for", [b] { return trustedRealFolder(b + "/sticky/root"); }, ""},
      {"sticky, another account's folder below",
       [b] { return trustedRealPath(b + "/sticky/theirs/site.conf"); },
       "{base}/sticky/theirs 的所有者不是管理员或本程序的账户"},
      {"sticky, another account's file in it", [b] { return trustedRealPath(b + "/sticky/theirs.conf"); },
       "{base}/sticky/theirs.conf 的所有者不是管理员或本程序的账户"},
      {"sticky, the folder itself asked for: nothing below it is known",
       [b] { return trustedRealFolder(b + "/sticky"); }, "{base}/sticky 允许所有用户写入"},
      {"others may write, no sticky bit", [b] { return trustedRealPath(b + "/open/root/site.conf"); },
       "{base}/open 允许所有用户写入"},
      {"others may write the folder below, no sticky bit",
       [b] { return trustedRealFolder(b + "/open/root"); }, "{base}/open 允许所有用户写入"},
  });
}

// A named user or group of an access list counts with the rights the mask
// leaves it, and so does the folder's group.
TEST_F(ChainTest, AccessListEntriesCountAfterTheMask) {
  // The file system under the temporary folder may not support access lists; the reason is then
  // shown as the skip message.
  if (auto why = testing::accessListsUnsupported(base_)) GTEST_SKIP() << *why;
  const std::string b = base_;
  // In "user-read" the entry grants rwx but the mask r-x leaves only r-x, so no write right
  // remains. In "group-reads" the entry for root widens the mask to rwx, while the folder's group
  // itself still has just r-x.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"user", "u:nobody:rwx"},
      {"group", "g:" + groupNamed(kNobody) + ":rwx"},
      {"user-read", "u:nobody:rwx,m::r-x"},
      {"group-reads", "g::r-x,u:root:rwx"},
  };
  for (const auto& [name, entries] : lists) {
    // The folder starts at 0755, with writing for its owner only, so what the checks find comes
    // from the list applied afterwards.
    folder(name, 0755);
    file(name + "/site.conf");
    // An empty string means that the list was applied; otherwise the returned text shows up in the
    // failure.
    ASSERT_EQ(testing::setAccessList(b + "/" + name, entries), "") << name;
  }
  // The mode's group bits show the mask (rwx here), not what the group may do.
  ASSERT_EQ(::chown((b + "/group-reads").c_str(), 0, kNobody), 0);
  // A write right counts only if both the entry and the mask grant it. The last case would be
  // refused if the mode's group bits were taken for the group's own rights.
  expect({
      {"a named user may write", [b] { return trustedRealPath(b + "/user/site.conf"); },
       "{base}/user 允许用户 " + userNamed(kNobody) + " 写入"},
      {"a named group may write", [b] { return trustedRealFolder(b + "/group"); },
       "{base}/group 允许组 " + groupNamed(kNobody) + " 的成员写入"},
      {"a named user masked down to read", [b] { return trustedRealPath(b + "/user-read/site.conf"); }, ""},
      {"the folder's group may only read", [b] { return trustedRealFolder(b + "/group-reads"); }, ""},
  });
}

}  // namespace
}  // namespace korvane::util
