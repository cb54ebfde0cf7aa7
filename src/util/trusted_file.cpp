#include "util/trusted_file.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/passwd.h"
#include "platform/security.h"

namespace korvane::util {
namespace {

using platform::env;

// Rights that let an account change a file: generic write and all, write
// owner, write DAC, delete, write and append data; on a folder the same with
// add file and delete child in place of the data rights.
constexpr uint32_t kFileChangeMask = 0x500D0006;
constexpr uint32_t kFolderChangeMask = 0x500D0042;
constexpr uint8_t kInheritOnly = 0x8;

bool isAdministrator(const std::string& sid) {
  return sid == platform::kSidSystem || sid == platform::kSidAdministrators ||
         sid == platform::sidForUid(0);
}

// Root's group stands beside the administrators; any other group has
// members who are not.
bool mayChange(const std::string& sid, const std::string& own) {
  return isAdministrator(sid) || sid == own || sid == platform::sidForGid(0);
}

// Who an entry lets in, in words an operator acts on.
std::string inWords(const std::string& sid) {
  if (sid == platform::kSidEveryone) return "所有用户";
  if (sid == platform::kSidAuthenticatedUsers) return "所有已登录的用户";
  if (sid == platform::kSidUsers) return "本机用户组 (Users) 的成员";
  if (auto gid = platform::gidForSid(sid)) {
    auto name = platform::groupName(*gid);
    return fmt::format("组 {} 的成员", name ? *name : std::to_string(*gid));
  }
  if (auto uid = platform::uidForSid(sid)) {
    auto entry = platform::passwdEntry(*uid);
    return entry && !entry->name.empty() ? fmt::format("用户 {}", entry->name)
                                         : fmt::format("uid 为 {} 的用户", *uid);
  }
  return fmt::format("账户 {}", sid);
}

Status checkObject(const std::string& path, uint32_t mask, const std::string& own) {
  auto info = env().getFileSecurity(path);
  if (!info) return failWrap(path, info.error());
  if (!isAdministrator(info->ownerSid) && info->ownerSid != own)
    return fail(fmt::format("{} 的所有者不是管理员或本程序的账户", path));
  if (!info->dacl) return fail(path + " 没有访问控制列表");
  for (const auto& ace : info->dacl->aces) {
    if (ace.flags & kInheritOnly) continue;
    if ((ace.mask & mask) && !mayChange(ace.sid, own))
      return fail(fmt::format("{} 允许{}写入", path, inWords(ace.sid)));
  }
  return {};
}

// The folder and every one above it, up to the root.
Status checkFolders(std::string dir, const std::string& own) {
  for (;;) {
    if (auto st = checkObject(dir, kFolderChangeMask, own); !st) return st;
    std::string parent = platform::dirName(dir);
    if (parent == dir) return {};
    dir = std::move(parent);
  }
}

}  // namespace

Result<std::string> trustedRealPath(const std::string& path) {
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  auto resolved = env().realPath(path);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkObject(*resolved, kFileChangeMask, *own); !st) return fail(st.error());
  if (auto st = checkFolders(platform::dirName(*resolved), *own); !st) return fail(st.error());
  return resolved;
}

Result<std::string> trustedRealFolder(const std::string& dir) {
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  auto resolved = env().realPath(dir);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkFolders(*resolved, *own); !st) return fail(st.error());
  return resolved;
}

}  // namespace korvane::util
