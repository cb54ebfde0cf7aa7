/*
 * Builds protected access lists as SDDL text, applies them through env(), and answers questions
 * about processes through processes(). New private lists go through restrictWithReaders, which
 * adds the current user's SID to the readers it is given. Those readers are the owners of the
 * nginx processes in a snapshot taken for that call, so an nginx account that appears later is not
 * on a list already set. Failures to set a list are returned, while failed lookups of paths and
 * owners show up as empty strings or left-out entries.
 */
#include "platform/access_control.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/security.h"

namespace korvane::platform {
namespace {

constexpr uint32_t kBackupDirMode = 0700;
constexpr size_t kBackupDigits = 20;

// Strings of different lengths compare unequal. The casts matter because tolower is undefined for
// negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The loop draws again until count digits are there, since getrandom may be interrupted and some
// bytes yield nothing. The 250 values kept give each digit 25 of them: 137 becomes '7', 253 is
// skipped.
Result<std::string> randomDigits(size_t count) {
  std::string out;
  unsigned char buf[64];
  while (out.size() < count) {
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSys(errno, "getrandom");
    }
    // Bytes of 250 and above are dropped so that every digit is equally likely.
    for (ssize_t i = 0; i < n && out.size() < count; ++i)
      if (buf[i] < 250) out += static_cast<char>('0' + buf[i] % 10);
  }
  return out;
}

// pids of the running nginx processes, in snapshot order.
std::vector<int> nginxPids() {
  std::vector<int> pids;
  auto snap = processes().snapshot();
  // To callers a failed snapshot looks the same as no nginx running.
  if (!snap) return pids;
  const std::string name = executableFileName("nginx");
  for (const auto& p : *snap)
    if (equalsIgnoreCase(p.exeName, name)) pids.push_back(p.pid);
  return pids;
}

}  // namespace

// P blocks entries inherited from the parent; OICI passes each entry on to files and directories
// created below. The SIDs go in unchecked, so the caller has to validate them.
std::string privateDaclText(const std::string& ownSid, const std::vector<std::string>& readers) {
  std::string text = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ownSid + ")";
  for (const auto& r : readers) text += "(A;OICI;FR;;;" + r + ")";
  return text;
}

Status restrictWithReaders(const std::string& path, const std::vector<std::string>& readers) {
  auto own = env().currentUserSid();
  if (!own) return std::unexpected(own.error());
  // A malformed reader is skipped without an error, and the others still get read access.
  std::vector<std::string> valid;
  for (const auto& r : readers)
    if (isValidSid(r)) valid.push_back(r);
  auto dacl = parseSddlDacl(privateDaclText(*own, valid));
  if (!dacl) return std::unexpected(dacl.error());
  return env().setFileDacl(path, *dacl, true);
}

Status restrictPrivateDirectory(const std::string& path) { return restrictWithReaders(path, {}); }

// Must run before staged is renamed over target. The rule counts only when target is missing or is
// a link; otherwise the old owner and list are carried over.
Status preserveFileOwner(const std::string& target, const std::string& staged, int rule) {
  auto asNew = [&]() -> Status {
    if (rule == newFileInherit) return {};
    if (rule == newFileNginxReadable) return restrictWithReaders(staged, nginxProcessOwnerSIDs());
    return restrictWithReaders(staged, {});
  };
  auto sec = env().getFileSecurity(target);
  if (!sec) {
    // Only "not found" makes this a new file. Any other error ends the call, so a list that could
    // not be read is not replaced by a default one.
    if (!isNotFound(sec.error())) return std::unexpected(sec.error());
    return asNew();
  }
  // The security of a link's target is never copied: the rename replaces the
  // link itself, and the target may belong to anyone.
  auto info = env().lstat(target);
  if (!info) return std::unexpected(info.error());
  if (info->type == FileType::Symlink) return asNew();
  // In the Windows model a missing DACL grants everyone full access, so it is refused, not copied.
  if (!sec->dacl) return fail("security descriptor of " + target + " has no DACL");
  // The replacement belongs to whoever owned the old file (a service account
  // that reads its own key), before its access list is copied.
  if (auto st = env().setFileOwner(staged, sec->ownerSid, sec->groupSid); !st) return st;
  return env().setFileDacl(staged, *sec->dacl, sec->dacl->isProtected);
}

Status secureManagedDir(const std::string& dir) {
  auto sids = nginxProcessOwnerSIDs();
  // With no owner found the directory keeps its present list, and the call succeeds.
  if (sids.empty()) return {};
  return restrictWithReaders(dir, sids);
}

Result<std::string> privateBackupDirectory(const std::string& parent) {
  auto digits = randomDigits(kBackupDigits);
  if (!digits) return std::unexpected(digits.error());
  std::string dir = joinPath(parent, ".ssl-backup-" + *digits);
  // createDir fails on an existing name, so the directory removed below on failure is the one made
  // here, still empty.
  if (auto made = env().createDir(dir, kBackupDirMode); !made) return std::unexpected(made.error());
  if (auto restricted = restrictPrivateDirectory(dir); !restricted) {
    (void)env().removeDir(dir);
    return std::unexpected(restricted.error());
  }
  return dir;
}

bool processAlive(int pid) {
  // Zero and negative numbers name no single process, so they count as ended without a lookup.
  if (pid <= 0) return false;
  return processes().state(pid) != ProcessState::Ended;
}

std::vector<std::string> runningNginxExecutables() {
  std::vector<std::string> paths;
  // Paths are not deduplicated: two processes of one binary list it twice.
  for (int pid : nginxPids())
    if (auto path = processes().imagePath(pid)) paths.push_back(std::move(*path));
  return paths;
}

std::string processImagePath(int pid) {
  auto path = processes().imagePath(pid);
  return path ? *path : std::string();
}

std::vector<std::string> nginxProcessOwnerSIDs() {
  std::vector<std::string> sids;
  for (int pid : nginxPids()) {
    auto sid = processes().ownerSid(pid);
    // A master under one account and four workers under another give two SIDs, in snapshot order.
    if (sid && std::find(sids.begin(), sids.end(), *sid) == sids.end()) sids.push_back(*sid);
  }
  return sids;
}

std::string processOwnerSID(int pid) {
  auto sid = processes().ownerSid(pid);
  return sid ? *sid : std::string();
}

}  // namespace korvane::platform
