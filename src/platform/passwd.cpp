/*
 * Looks up accounts and groups by number through getpwuid_r and getgrgid_r, which write into a
 * buffer of the call's own, and copies the strings out before that buffer goes.
 */
#include "platform/passwd.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvane::platform {

Result<PasswdEntry> passwdEntry(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small. From 4096 bytes, eight doublings reach 1 MiB; an ERANGE
  // at that size is returned as the error.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  const std::string what = "account of uid " + std::to_string(uid);
  if (rc != 0) return failSys(rc, what);
  // A missing account is reported as rc 0 with a null result, not as an error code.
  if (!found) return failSys(ENOENT, what);
  return PasswdEntry{pw.pw_gid, pw.pw_dir ? pw.pw_dir : "", pw.pw_name ? pw.pw_name : ""};
}

Result<std::string> groupName(gid_t gid) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct group gr {};
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  const std::string what = "group of gid " + std::to_string(gid);
  if (rc != 0) return failSys(rc, what);
  if (!found || !gr.gr_name) return failSys(ENOENT, what);
  return std::string(gr.gr_name);
}

}  // namespace korvane::platform
