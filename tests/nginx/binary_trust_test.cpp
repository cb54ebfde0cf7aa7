/*
 * Decides which nginx programs the agent may run, judged by who owns or can write to the file, the
 * directories above it and, for a script, its interpreter. The first tests answer descriptor
 * queries from a table, so Windows owners and access lists can be tried on ordinary files in a
 * temporary directory. The later ones drop the table and use real files and permissions in a
 * directory that already passes the check, through inspectNginxBinary and openTrustedNginx. The
 * expected texts matter as much as the verdict, since they name the path at fault.
 */
#include "nginx/instance/binary_trust.h"

#include <grp.h>
#include <pwd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/instance/locator.h"
#include "platform/security.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/scoped_env_var.h"
#include "support/temp_dir.h"
#include "support/trusted_dir.h"

namespace korvane::nginx {
namespace {

using platform::Ace;
using platform::Dacl;
using platform::SecurityInfo;

// S-1-22-1-n stands for the Unix user with uid n and S-1-22-2-n for the group with gid n, so these
// two are uid 0 and uid 1000.
constexpr const char* kRoot = "S-1-22-1-0";
constexpr const char* kOrdinaryUser = "S-1-22-1-1000";
constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Object inherit (0x1) and container inherit (0x2) together: the entry applies to the directory
// itself and passes to files and subdirectories.
constexpr uint8_t kOICI = 0x3;
// An entry with this flag is only handed down to children and grants nothing on the object that
// carries it.
constexpr uint8_t kInheritOnly = 0x8;

// Full control for SYSTEM (S-1-5-18) and the Administrators group (S-1-5-32-544) and for nobody
// else.
Dacl adminsOnly() {
  return Dacl{{{"S-1-5-18", platform::kFileAll, kOICI}, {"S-1-5-32-544", platform::kFileAll, kOICI}}};
}

// www-data's gid from the group database (33 on Debian).
uint32_t wwwData() {
  const struct group* gr = ::getgrnam("www-data");
  return gr ? gr->gr_gid : 33;
}

// The refusal shows the account's name, so the expected text takes it from the user database and
// does not fix one spelling.
std::string nobodyName() {
  const struct passwd* pw = ::getpwuid(65534);
  return pw ? pw->pw_name : "?";
}

SecurityInfo trusted() { return {kRoot, adminsOnly()}; }

// Adds a single entry to a descriptor that passes without it, so a refusal can only come from that
// entry.
SecurityInfo granting(std::string sid, uint32_t mask, uint8_t flags = kOICI) {
  SecurityInfo info = trusted();
  info.dacl->aces.push_back({std::move(sid), mask, flags});
  return info;
}

// Security descriptors by path; every other path is owned by root and
// grants nothing to broad groups.
class DescriptorEnv : public testing::FaultEnv {
 public:
  // Keys are full paths and have to match exactly; a parent's entry does not extend to what lies
  // below it.
  std::map<std::string, SecurityInfo> table;
  Result<SecurityInfo> getFileSecurity(const std::string& path) override {
    // An armed fault comes before the table, so a test can make a path unreadable whatever the
    // table says about it.
    if (auto injected = check(testing::FaultOp::GetFileSecurity, path)) return fail(*injected);
    auto it = table.find(path);
    return it == table.end() ? trusted() : it->second;
  }
};

class BinaryTrustTest : public ::testing::Test {
 protected:
  // The three levels give the placeholders {bin}, {dir} and {up} of the cases a path each.
  // Directories further up get the accepted default.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("usr/sbin"));
    binary_ = dir_.write("usr/sbin/nginx", "#!/bin/sh\n", 0755);
    sbin_ = dir_.file("usr/sbin");
    usr_ = dir_.file("usr");
  }

  testing::TempDir dir_;
  DescriptorEnv env_;
  // Declared after env_, so it is destroyed before the environment it refers to.
  platform::ScopedEnv scoped_{env_};
  std::string binary_, sbin_, usr_;
};

TEST_F(BinaryTrustTest, OwnersAndGrantsDecide) {
  struct Case {
    std::string name;
    std::map<std::string, SecurityInfo> table;  // "{bin}", "{dir}", "{up}", "/"
    std::string error;                          // empty: trusted
  };
  // The same bit can mean different things. 0x4 on a directory allows new subdirectories and is
  // accepted, but on a file it allows appending and is refused; 0x2 on a directory allows new
  // files, which is refused. 0x40000 is the right to rewrite the access list, and 0x40000000 is
  // generic write, which counts though no specific write bit is set. The last row has two faults
  // and expects the one on the binary, as the walk goes upwards from there.
  const std::vector<Case> cases = {
      {"all trusted", {}, ""},
      {"SYSTEM owns the binary", {{"{bin}", {"S-1-5-18", adminsOnly()}}}, ""},
      {"Administrators own the directory", {{"{dir}", {"S-1-5-32-544", adminsOnly()}}}, ""},
      {"TrustedInstaller owns the root", {{"/", {kTrustedInstaller, adminsOnly()}}}, ""},
      {"ordinary owner of the binary",
       {{"{bin}", {kOrdinaryUser, adminsOnly()}}},
       "{bin} 的所有者不是 SYSTEM/Administrators/TrustedInstaller"},
      {"missing owner of a parent",
       {{"{up}", {"", adminsOnly()}}},
       "{up} 的所有者不是 SYSTEM/Administrators/TrustedInstaller"},
      {"no access list", {{"{dir}", {kRoot, std::nullopt}}}, "{dir} 没有访问控制列表"},
      {"Users may add files", {{"{dir}", granting("S-1-5-32-545", 0x2)}}, "{dir} 允许 Users 写入"},
      {"Debian's users group may write",
       {{"{dir}", granting("S-1-22-2-100", platform::kFileWrite)}},
       "{dir} 允许 Users 写入"},
      {"the nginx worker group may write",
       {{"{dir}", granting("S-1-22-2-" + std::to_string(wwwData()), platform::kFileWrite)}},
       "{dir} 允许 www-data 写入"},
      {"a group without a name may write",
       {{"{up}", granting("S-1-22-2-54321", platform::kFileWrite)}},
       "{up} 允许 group 54321 写入"},
      {"root's group may write", {{"{dir}", granting("S-1-22-2-0", platform::kFileAll)}}, ""},
      {"a group may only read and pass",
       {{"{dir}", granting("S-1-22-2-54321", platform::kFileRead | platform::kFileExecute)}},
       ""},
      {"Authenticated Users may add subdirectories",
       {{"{dir}", granting("S-1-5-11", 0x4)}},
       ""},
      {"inherit-only full control on the root",
       {{"/", granting("S-1-5-11", platform::kFileAll, kOICI | kInheritOnly)}},
       ""},
      {"full control on the root",
       {{"/", granting("S-1-5-11", platform::kFileAll)}},
       "/ 允许 Authenticated Users 写入"},
      {"Everyone reads and runs the binary",
       {{"{bin}", granting("S-1-1-0", platform::kFileRead | platform::kFileExecute)}},
       ""},
      {"Everyone may append to the binary",
       {{"{bin}", granting("S-1-1-0", 0x4)}},
       "{bin} 允许 Everyone 写入"},
      {"INTERACTIVE may change the parent's access list",
       {{"{up}", granting("S-1-5-4", 0x40000)}},
       "{up} 允许 INTERACTIVE 写入"},
      {"generic write for Everyone on a directory",
       {{"{dir}", granting("S-1-1-0", 0x40000000)}},
       "{dir} 允许 Everyone 写入"},
      {"another account may write",
       {{"{dir}", granting(platform::sidForUid(65534), platform::kFileWrite)}},
       "{dir} 允许用户 " + nobodyName() + " 写入"},
      {"the binary fails before its directory",
       {{"{bin}", {kOrdinaryUser, adminsOnly()}}, {"{dir}", granting("S-1-1-0", platform::kFileAll)}},
       "{bin} 的所有者不是 SYSTEM/Administrators/TrustedInstaller"},
  };
  // Turns placeholders into this run's paths, for table keys and messages alike: "{dir}" becomes
  // the path of usr/sbin. Text without a placeholder, such as "/", comes back unchanged.
  auto fill = [&](std::string text) {
    for (auto [key, value] : {std::pair{"{bin}", binary_}, {"{dir}", sbin_}, {"{up}", usr_}})
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, std::string_view(key).size(), value);
    return text;
  };
  for (const auto& c : cases) {
    // Without this the descriptors of one case would still apply in the next.
    env_.table.clear();
    for (const auto& [key, info] : c.table) env_.table[fill(key)] = info;
    auto st = checkNginxBinaryTrust(binary_);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), fill(c.error)) << c.name;
    }
  }
}

TEST_F(BinaryTrustTest, AnUnreadableDescriptorNamesThePath) {
  // The fragment matches the directory as well as the binary. That the message starts with the
  // binary's path shows it is read first.
  env_.arm(testing::FaultOp::GetFileSecurity, {.error = EACCES, .pathContains = "usr/sbin"});
  auto st = checkNginxBinaryTrust(binary_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(binary_ + ": ")) << st.error().text();
  // The system error code has to survive the path being put in front of the message.
  EXPECT_EQ(platform::sysCode(st.error()), EACCES);
}

TEST_F(BinaryTrustTest, LinksAreResolvedBeforeTheWalk) {
  std::filesystem::create_directories(dir_.file("links"));
  std::filesystem::create_symlink(binary_, dir_.file("links/nginx"));
  // Only the directory of the link itself is open to everyone.
  env_.table[dir_.file("links")] = granting("S-1-1-0", platform::kFileAll);
  // Passes although anyone can write to the directory holding the link, because the walk starts
  // from the file the link leads to.
  EXPECT_TRUE(checkNginxBinaryTrust(dir_.file("links/nginx")));

  // Opens the directory of the real file as well. The message has to name that one, not the
  // directory of the link.
  env_.table[sbin_] = granting("S-1-1-0", platform::kFileAll);
  auto st = checkNginxBinaryTrust(dir_.file("links/nginx"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), sbin_ + " 允许 Everyone 写入");
}

// A relative path is turned down for its form, while a missing file keeps its not-found error, so
// callers can still tell the two apart.
TEST_F(BinaryTrustTest, PathsThatCannotBeCheckedFail) {
  auto relative = checkNginxBinaryTrust("usr/sbin/nginx");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(), "usr/sbin/nginx 不是绝对路径");

  auto missing = checkNginxBinaryTrust(dir_.file("usr/sbin/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();
}

// The real checks on real files, in a folder only root can change.
class ScriptNginxTest : public ::testing::Test {
 protected:
  // Needs a directory whose parents all pass the real check. An empty path means none was found,
  // and the tests are skipped rather than failed.
  void SetUp() override {
    if (dir_.path().empty()) GTEST_SKIP() << "no folder the nginx trust check accepts";
  }
  std::string write(const std::string& name, const std::string& text, unsigned mode = 0755) {
    // Permissions are set after writing and replace the whole mode, so the umask has no influence
    // on them.
    std::string path = dir_.path() + "/" + name;
    testing::writeAll(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(mode));
    return path;
  }
  testing::TrustedTempDir dir_;
};

// A wrapper that finds the real program beside itself sees its own path.
TEST_F(ScriptNginxTest, AWrapperScriptFindsTheProgramBesideIt) {
  // Answers on standard error, where nginx prints its version and configure arguments, and reports
  // the directory it was started from as the prefix.
  write("nginx.real",
        "#!/bin/sh\necho 'nginx version: nginx/1.24.0' >&2\n"
        "echo \"configure arguments: --prefix=$(dirname \"$0\")\" >&2\n");
  std::string wrapper = write("nginx", "#!/bin/sh\nexec \"$(dirname \"$0\")/nginx.real\" \"$@\"\n");
  auto installs = inspectNginxBinary(wrapper);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].Err, "");
  EXPECT_EQ(installs[0].Version, "1.24.0");
  // The prefix comes from $0, handed on from the wrapper to the program. Started under another
  // name, the wrapper would look for nginx.real elsewhere and this would not hold.
  EXPECT_EQ(installs[0].Prefix, dir_.path());
}

// The interpreter runs with the agent's rights as the script does.
TEST_F(ScriptNginxTest, AScriptWhoseInterpreterIsNotSafeIsRefused) {
  std::filesystem::copy_file("/bin/sh", dir_.path() + "/open-sh");
  // Mode 0757 differs from 0755 only in the write bit for others, which the check reports as
  // Everyone.
  std::filesystem::permissions(dir_.path() + "/open-sh", std::filesystem::perms(0757));
  std::filesystem::copy_file("/bin/sh", dir_.path() + "/sh");
  std::filesystem::permissions(dir_.path() + "/sh", std::filesystem::perms(0755));
  // An interpreter that is a script in turn: its own is checked too.
  write("inner", "#!" + dir_.path() + "/open-sh\n");
  struct Case {
    std::string firstLine;
    std::string refusal;
  };
  // The second row has a blank after "#!" and an argument after the path, and neither may end up
  // in the interpreter's name. Its refusal names open-sh, the interpreter of inner, not inner
  // itself. A bare "sh" is refused although a file of that name lies beside the script. The last
  // row is the control, with the same shell under mode 0755.
  for (const auto& c : {
           Case{"#!" + dir_.path() + "/open-sh", dir_.path() + "/open-sh 允许 Everyone 写入"},
           Case{"#! " + dir_.path() + "/inner -x", dir_.path() + "/open-sh 允许 Everyone 写入"},
           Case{"#!sh", "的解释器 sh 不是绝对路径"},
           Case{"#!" + dir_.path() + "/sh", ""},
       }) {
    // Every case overwrites the same file, so only the first line differs between them.
    std::string nginx = write("nginx", c.firstLine + "\necho hi\n");
    auto program = openTrustedNginx(nginx);
    if (c.refusal.empty()) {
      ASSERT_TRUE(program) << program.error().text();
      EXPECT_TRUE((*program)->script);
      EXPECT_EQ((*program)->path, nginx);
    } else {
      ASSERT_FALSE(program) << c.firstLine;
      EXPECT_THAT(program.error().text(), ::testing::HasSubstr(c.refusal));
    }
  }
}

// "#!/usr/bin/env name" runs the name the search path finds: that program is
// the interpreter checked.
TEST_F(ScriptNginxTest, AnInterpreterFoundThroughEnvIsCheckedAsTheProgramIs) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/env"));
  std::filesystem::copy_file("/bin/sh", dir_.path() + "/open-sh");
  std::filesystem::permissions(dir_.path() + "/open-sh", std::filesystem::perms(0757));
  std::filesystem::copy_file("/bin/sh", dir_.path() + "/sh");
  std::filesystem::permissions(dir_.path() + "/sh", std::filesystem::perms(0755));
  // The search path holds this one directory, so "sh" can only be the copy made above and
  // "absent-sh" cannot turn up anywhere else.
  testing::ScopedEnvVar path("PATH", dir_.path());
  struct Case {
    std::string firstLine;
    std::string refusal;
  };
  // A name is looked up in PATH and a full path is taken as it stands, and both lead to the same
  // refusal for open-sh. With nothing after env, or with the option -S in front, no program counts
  // as named, so the script is refused even though the sh in the -S row would pass by itself.
  for (const auto& c : {
           Case{"#!/usr/bin/env open-sh", dir_.path() + "/open-sh 允许 Everyone 写入"},
           Case{"#!/usr/bin/env " + dir_.path() + "/open-sh", dir_.path() + "/open-sh 允许 Everyone 写入"},
           Case{"#!/usr/bin/env", "的解释器 /usr/bin/env 未指明要运行的程序"},
           Case{"#!/usr/bin/env -S sh -e", "的解释器 /usr/bin/env 未指明要运行的程序"},
           Case{"#!/usr/bin/env absent-sh", "的解释器 /usr/bin/env 在 PATH 中找不到 absent-sh"},
           Case{"#!/usr/bin/env sh", ""},
       }) {
    std::string nginx = write("nginx", c.firstLine + "\necho hi\n");
    auto program = openTrustedNginx(nginx);
    if (c.refusal.empty()) {
      EXPECT_TRUE(program) << program.error().text();
    } else {
      ASSERT_FALSE(program) << c.firstLine;
      EXPECT_THAT(program.error().text(), ::testing::HasSubstr(c.refusal)) << c.firstLine;
    }
  }
}

}  // namespace
}  // namespace korvane::nginx
