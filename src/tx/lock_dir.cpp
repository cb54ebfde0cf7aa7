/*
 * Creates, removes and vets the directories that transactions use as locks and backups. Both
 * removal functions end in removeFilesThenDir, which treats entries already gone as done, so a
 * removal that was cut short can be run again. checkOwnDirectory changes nothing; it only decides
 * whether a directory's content may be used.
 */
#include "tx/lock_dir.h"

#include "platform/env.h"
#include "platform/security.h"

namespace korvane::tx {
namespace {

using platform::env;

constexpr uint32_t kLockDirMode = 0700;
constexpr uint32_t kWritableByOthers = 0022;

}  // namespace

std::string lockDirPath(const Server& s) { return s.Config + kLockSuffix; }

std::string journalLockPath(const std::string& journalPath) { return journalPath + ".lock"; }

Status createLockDir(const std::string& dir) {
  // The failure on an existing directory is what makes this a lock, so it goes back to the caller
  // as it is.
  if (auto st = env().createDir(dir, kLockDirMode); !st) return st;
  (void)env().syncDir(platform::dirName(dir));
  return {};
}

Status removeLockDir(const std::string& dir) { return removeFlatDirectory(dir); }

Status removeFlatDirectory(const std::string& dir) {
  auto names = env().listDir(dir);
  if (!names) {
    if (platform::isNotFound(names.error())) return {};
    return fail(names.error());
  }
  if (auto removed = removeFilesThenDir(dir, *names); !removed) return fail(removed.error());
  return {};
}

Result<std::vector<std::string>> removeFilesThenDir(const std::string& dir,
                                                    const std::vector<std::string>& names) {
  std::vector<std::string> removed;
  for (const auto& name : names) {
    const std::string path = platform::joinPath(dir, name);
    if (auto st = env().removeFile(path))
      removed.push_back(path);
    else if (!platform::isNotFound(st.error()))
      return fail(st.error());
  }
  // The directory goes last because it has to be empty; an entry missing from names makes this
  // step fail.
  if (auto st = env().removeDir(dir))
    removed.push_back(dir);
  else if (!platform::isNotFound(st.error()))
    return fail(st.error());
  (void)env().syncDir(platform::dirName(dir));
  return removed;
}

Status checkOwnDirectory(const std::string& dir) {
  // lstat describes a symbolic link itself and not its target, so a link to a directory fails the
  // type check below.
  auto info = env().lstat(dir);
  if (!info) return fail(info.error());
  if (info->type != platform::FileType::Directory)
    return fail(dir + " is not a directory; refusing to use it");
  auto own = env().currentUserSid();
  if (!own) return fail(own.error());
  if (platform::sidForUid(info->uid) != *own)
    return fail(dir + " belongs to uid " + std::to_string(info->uid) +
                ", not to this agent; refusing to use it");
  if (info->mode & kWritableByOthers)
    return fail(dir + " is writable by other accounts; refusing to use it");
  return {};
}

}  // namespace korvane::tx
