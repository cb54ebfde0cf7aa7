#include "platform/posix_acl.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"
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

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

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

// The access list of an open file: none (the mode alone) where the file
// system keeps no access lists. A descriptor opened only for its path has no
// attribute calls of its own, so its /proc name is read.
Result<std::optional<AclHandle>> accessAclOf(int fd, const std::string& path, bool pathOnly) {
  acl_t acl = pathOnly ? ::acl_get_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_ACCESS)
                       : ::acl_get_fd(fd);
  if (acl == nullptr) {
    if (errno == ENOTSUP) return std::optional<AclHandle>();
    return failSys(errno, "read the access list of " + path);
  }
  return std::optional<AclHandle>(AclHandle(acl));
}

// Named users and groups of an access list with what they may do once the
// mask is applied; the file's group (masked too) among them.
struct NamedGrant {
  bool user = false;
  uint32_t id = 0;
  uint32_t bits = 0;
};

Result<std::vector<NamedGrant>> namedGrants(acl_t acl, const struct stat& st) {
  std::vector<NamedGrant> grants;
  uint32_t mask = 7;
  std::optional<uint32_t> groupObj;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0)
      return failSys(errno, "read an access list entry");
    uint32_t bits = (::acl_get_perm(perms, ACL_READ) == 1 ? 4 : 0) |
                    (::acl_get_perm(perms, ACL_WRITE) == 1 ? 2 : 0) |
                    (::acl_get_perm(perms, ACL_EXECUTE) == 1 ? 1 : 0);
    if (tag == ACL_MASK) {
      mask = bits;
    } else if (tag == ACL_GROUP_OBJ) {
      groupObj = bits;
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (qualifier == nullptr) return failSys(errno, "read an access list entry");
      uint32_t id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
      ::acl_free(qualifier);
      grants.push_back({tag == ACL_USER, id, bits});
    }
  }
  grants.insert(grants.begin(), NamedGrant{false, st.st_gid, groupObj.value_or((st.st_mode >> 3) & 7)});
  for (auto& g : grants) g.bits &= mask;
  return grants;
}

Result<SecurityInfo> securityOf(int fd, const std::string& path, bool pathOnly) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failSys(errno, "stat " + path);
  uint32_t owner = (st.st_mode >> 6) & 7, other = st.st_mode & 7;
  Dacl dacl;
  dacl.aces.push_back({std::string(kSidSystem), kFileAll, kInherit});
  dacl.aces.push_back({std::string(kSidAdministrators), kFileAll, kInherit});
  uint32_t ownerMask = (owner & 6) == 6 ? kFileAll : maskOfBits(owner);
  if (ownerMask) dacl.aces.push_back({sidForUid(st.st_uid), ownerMask, kInherit});
  // Without an access list the group's bits are the mode's.
  std::vector<NamedGrant> grants = {{false, st.st_gid, (st.st_mode >> 3) & 7}};
  auto acl = accessAclOf(fd, path, pathOnly);
  if (!acl) return std::unexpected(acl.error());
  if (*acl) {
    auto named = namedGrants((*acl)->get(), st);
    if (!named) return failWrap(path, named.error());
    grants = std::move(*named);
  }
  bool onlyOwner = other == 0;
  for (const auto& g : grants) {
    if (g.bits == 0) continue;
    dacl.aces.push_back({g.user ? sidForUid(g.id) : sidForGid(g.id), maskOfBits(g.bits), kInherit});
    onlyOwner = false;
  }
  if (other) dacl.aces.push_back({std::string(kSidEveryone), maskOfBits(other), kInherit});
  dacl.isProtected = onlyOwner;
  return SecurityInfo{sidForUid(st.st_uid), std::move(dacl), sidForGid(st.st_gid)};
}

}  // namespace

Result<SecurityInfo> readPosixSecurity(const std::string& path) {
  // One lookup of the name; the mode and the access list are then read from
  // the same file, whatever the name leads to meanwhile.
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return failSys(errno, "stat " + path);
  return securityOf(fd.get(), path, /*pathOnly=*/true);
}

Result<SecurityInfo> readPosixSecurityOf(int fd, const std::string& path) {
  return securityOf(fd, path, /*pathOnly=*/false);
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
