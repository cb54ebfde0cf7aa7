#include "platform/posix_acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/passwd.h"

namespace korvane::platform {
namespace {

constexpr uint8_t kInherit = kObjectInherit | kContainerInherit;
// GENERIC_ALL, GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE.
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
// FILE_READ_DATA, FILE_WRITE_DATA, FILE_EXECUTE.
constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kExecuteData = 0x20;

// rwx bits (4, 2, 1) as an access mask.
uint32_t maskOfBits(uint32_t bits) {
  uint32_t mask = 0;
  if (bits & 4) mask |= kFileRead;
  if (bits & 2) mask |= kFileWrite;
  if (bits & 1) mask |= kFileExecute;
  return mask;
}

uint32_t bitsOfMask(uint32_t mask, bool directory) {
  uint32_t bits = 0;
  if (mask & (kReadData | kGenericRead | kGenericAll)) bits |= 4;
  if (mask & (kWriteData | kGenericWrite | kGenericAll)) bits |= 2;
  if (mask & (kExecuteData | kGenericExecute | kGenericAll)) bits |= 1;
  // Reading a directory's entries is of no use without passing through it.
  if (directory && (bits & 4)) bits |= 1;
  return bits;
}

bool isOthersSid(std::string_view sid) {
  return sid == kSidEveryone || sid == kSidUsers || sid == kSidAuthenticatedUsers;
}

// The group an entry stands for: a group SID as is, another user by its
// primary group. Root, the file's owner and our own account need none.
Result<std::optional<gid_t>> groupOf(const std::string& sid, uid_t owner) {
  if (auto gid = gidForSid(sid)) return gid;
  auto uid = uidForSid(sid);
  if (!uid) return fail(Error::sys(EINVAL, "no local account for SID " + sid));
  if (*uid == 0 || *uid == owner || *uid == ::geteuid()) return std::optional<gid_t>();
  auto entry = passwdEntry(*uid);
  if (!entry) {
    int code = isNotFound(entry.error()) ? EINVAL : sysCode(entry.error());
    return fail(Error::sys(code, "no local account for SID " + sid));
  }
  return std::optional<gid_t>(entry->gid);
}

struct Grants {
  std::optional<gid_t> group;
  uint32_t groupBits = 0;
  uint32_t otherBits = 0;
};

Result<Grants> grantsOf(const Dacl& dacl, const struct stat& st) {
  bool directory = S_ISDIR(st.st_mode);
  Grants g;
  for (const auto& ace : dacl.aces) {
    if (ace.sid == kSidSystem || ace.sid == kSidAdministrators) continue;
    if (isOthersSid(ace.sid)) {
      g.otherBits |= bitsOfMask(ace.mask, directory);
      continue;
    }
    auto gid = groupOf(ace.sid, st.st_uid);
    if (!gid) return std::unexpected(gid.error());
    if (!*gid) continue;
    // A file has one group; dropping a reader would report success it lacks.
    if (g.group && *g.group != **gid)
      return fail(Error::sys(EINVAL, "cannot grant access to groups " + std::to_string(*g.group) +
                                         " and " + std::to_string(**gid) + " on one file"));
    g.group = **gid;
    g.groupBits |= bitsOfMask(ace.mask, directory);
  }
  return g;
}

}  // namespace

Result<SecurityInfo> readPosixSecurity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failSys(errno, "stat " + path);
  uint32_t owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7, other = st.st_mode & 7;
  Dacl dacl;
  dacl.aces.push_back({std::string(kSidSystem), kFileAll, kInherit});
  dacl.aces.push_back({std::string(kSidAdministrators), kFileAll, kInherit});
  uint32_t ownerMask = (owner & 6) == 6 ? kFileAll : maskOfBits(owner);
  if (ownerMask) dacl.aces.push_back({sidForUid(st.st_uid), ownerMask, kInherit});
  if (group) dacl.aces.push_back({sidForGid(st.st_gid), maskOfBits(group), kInherit});
  if (other) dacl.aces.push_back({std::string(kSidEveryone), maskOfBits(other), kInherit});
  dacl.isProtected = group == 0 && other == 0;
  return SecurityInfo{sidForUid(st.st_uid), std::move(dacl), sidForGid(st.st_gid)};
}

Status applyPosixDacl(const std::string& path, const Dacl& dacl) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failSys(errno, "stat " + path);
  auto grants = grantsOf(dacl, st);
  if (!grants) return std::unexpected(grants.error());
  if (grants->group && *grants->group != st.st_gid) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), *grants->group) != 0)
      return failSys(errno, "chown " + path);
  }
  // A file never keeps set-id bits through an access list; a directory
  // keeps them (set-group-id there only passes the group on).
  const mode_t kept = S_ISDIR(st.st_mode) ? 07700 : 0700;
  mode_t mode = (st.st_mode & kept) | (grants->groupBits << 3) | grants->otherBits;
  if (::chmod(path.c_str(), mode) != 0) return failSys(errno, "chmod " + path);
  return {};
}

Status applyPosixOwner(const std::string& path, const std::string& ownerSid,
                       const std::string& groupSid) {
  auto uid = uidForSid(ownerSid);
  if (!uid) return fail(Error::sys(EINVAL, "no local account for SID " + ownerSid));
  std::optional<uint32_t> gid;
  if (!groupSid.empty()) {
    gid = gidForSid(groupSid);
    if (!gid) return fail(Error::sys(EINVAL, "no local group for SID " + groupSid));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failSys(errno, "lstat " + path);
  if (S_ISLNK(st.st_mode)) return failSys(ELOOP, "chown " + path);
  const gid_t group = gid ? static_cast<gid_t>(*gid) : st.st_gid;
  if (st.st_uid == *uid && st.st_gid == group) return {};
  if (::lchown(path.c_str(), static_cast<uid_t>(*uid), group) != 0)
    return failSys(errno, "chown " + path);
  return {};
}

}  // namespace korvane::platform
