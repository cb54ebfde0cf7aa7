// The refusal of a file that others may change says who may, in words.
#include "util/trusted_file.h"

#include <grp.h>
#include <pwd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/security.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace korvane::util {
namespace {

// The real descriptors, with one more entry on one path.
class GrantingEnv : public testing::FaultEnv {
 public:
  std::string path;
  platform::Ace extra;
  Result<platform::SecurityInfo> getFileSecurity(const std::string& p) override {
    auto info = FaultEnv::getFileSecurity(p);
    if (info && info->dacl && p == path) info->dacl->aces.push_back(extra);
    return info;
  }
};

std::string groupNamed(gid_t gid) {
  const struct group* g = ::getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

std::string userNamed(uid_t uid) {
  const struct passwd* p = ::getpwuid(uid);
  return p ? p->pw_name : "?";
}

TEST(TrustedFileTest, TheRefusalSaysInWordsWhoMayWrite) {
  constexpr uint32_t kNobody = 65534, kNoAccount = 54321;
  ASSERT_EQ(::getpwuid(kNoAccount), nullptr);
  struct Case {
    std::string sid, who;
  };
  const std::vector<Case> cases = {
      {std::string(platform::kSidEveryone), "所有用户"},
      {std::string(platform::kSidAuthenticatedUsers), "所有已登录的用户"},
      {platform::sidForGid(kNobody), "组 " + groupNamed(kNobody) + " 的成员"},
      {platform::sidForUid(kNobody), "用户 " + userNamed(kNobody)},
      {platform::sidForUid(kNoAccount), "uid 为 54321 的用户"},
      {"S-1-5-21-1-2-3-1001", "账户 S-1-5-21-1-2-3-1001"},
  };
  testing::TempDir dir;
  GrantingEnv env;
  env.path = std::filesystem::canonical(dir.write("site.conf", "server {}\n", 0600));
  platform::ScopedEnv scoped(env);
  for (const auto& c : cases) {
    env.extra = {c.sid, platform::kFileWrite, 0};
    auto trusted = trustedRealPath(env.path);
    ASSERT_FALSE(trusted) << c.sid;
    EXPECT_EQ(trusted.error().text(), env.path + " 允许" + c.who + "写入") << c.sid;
  }
}

}  // namespace
}  // namespace korvane::util
