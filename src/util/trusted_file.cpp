#include "util/trusted_file.h"

#include <cstdint>
#include <utility>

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
constexpr uint32_t kStickyBit = 01000;
// Generic write, add file and delete child: in a sticky folder others may
// add entries but not remove or rename one they do not own.
constexpr uint32_t kStickyTamed = 0x40000042;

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
std::string accountInWords(const std::string& sid) {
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

}  // namespace

std::string mayWriteInWords(const std::string& sid) {
  std::string who = accountInWords(sid);
  // A name in Latin letters stands apart from the Chinese after it.
  const char last = who.back();
  return fmt::format("允许{}{}写入", who, static_cast<unsigned char>(last) < 0x80 ? " " : "");
}

uint32_t stickyTamedRights(const std::string& dir) {
  auto info = env().lstat(dir);
  return info && info->type == platform::FileType::Directory && (info->mode & kStickyBit)
             ? kStickyTamed
             : 0;
}

namespace {

Status checkObject(const std::string& path, uint32_t mask, const std::string& own) {
  auto info = env().getFileSecurity(path);
  if (!info) return failWrap(path, info.error());
  if (!isAdministrator(info->ownerSid) && info->ownerSid != own)
    return fail(fmt::format("{} 的所有者不是管理员或本程序的账户", path));
  if (!info->dacl) return fail(path + " 没有访问控制列表");
  for (const auto& ace : info->dacl->aces) {
    if (ace.flags & kInheritOnly) continue;
    if ((ace.mask & mask) && !mayChange(ace.sid, own))
      return fail(fmt::format("{} {}", path, mayWriteInWords(ace.sid)));
  }
  return {};
}

// Whether the entry is root's or ours: then a sticky folder above it keeps
// others from swapping it.
bool trustedEntry(const std::string& path, const std::string& own) {
  auto info = env().lstat(path);
  if (!info) return false;
  std::string sid = platform::sidForUid(info->uid);
  return isAdministrator(sid) || sid == own;
}

// The folder and every one above it, up to the root; below is the entry under
// dir on the chain (empty: none is known).
Status checkFolders(std::string dir, std::string below, const std::string& own) {
  for (;;) {
    uint32_t mask = kFolderChangeMask;
    if (!below.empty() && trustedEntry(below, own)) mask &= ~stickyTamedRights(dir);
    if (auto st = checkObject(dir, mask, own); !st) return st;
    std::string parent = platform::dirName(dir);
    if (parent == dir) return {};
    below = std::exchange(dir, std::move(parent));
  }
}

}  // namespace

Result<std::string> trustedRealPath(const std::string& path) {
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  auto resolved = env().realPath(path);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkObject(*resolved, kFileChangeMask, *own); !st) return fail(st.error());
  if (auto st = checkFolders(platform::dirName(*resolved), *resolved, *own); !st) return fail(st.error());
  return resolved;
}

Result<std::string> trustedRealFolder(const std::string& dir) {
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  auto resolved = env().realPath(dir);
  if (!resolved) return fail(resolved.error());
  if (auto st = checkFolders(*resolved, "", *own); !st) return fail(st.error());
  return resolved;
}

}  // namespace korvane::util
