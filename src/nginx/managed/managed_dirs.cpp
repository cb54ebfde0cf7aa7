/*
 * Prepares the directory tree that managed deployments write into and picks unused names for new
 * snippets. The tree is made first, since snippet paths lie in its sites folder. Picking a name
 * only reserves it in the caller's set; no file is created.
 */
#include "nginx/managed/managed_dirs.h"

#include <openssl/rand.h>

#include "agent/challenge_files.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "util/hex.h"

namespace korvane::nginx {
namespace {

using platform::env;

constexpr uint32_t kManagedDirMode = 0755;
constexpr int kChallengeParents = 3;  // .well-known, acme, the managed directory
constexpr int kSnippetNameTries = 8;
constexpr size_t kSnippetIDBytes = 8;

Error dirError(Error cause) { return Error::wrapIn("创建托管目录失败：", std::move(cause)); }

}  // namespace

Status ensureManagedDirs(const std::string& managedDir) {
  // lstat does not follow links, so a symbolic link to a directory is refused as well.
  auto info = env().lstat(managedDir);
  if (info && info->type != platform::FileType::Directory)
    return fail("托管目录不是普通目录：" + managedDir);
  if (!info) {
    // Only "not found" leads to creation; other errors, such as denied access, are returned.
    if (!platform::isNotFound(info.error())) return fail(dirError(info.error()));
    if (auto st = env().createDirs(managedDir, kManagedDirMode); !st)
      return fail(dirError(st.error()));
    // Permissions are set only on a directory created here; an existing one keeps what it has.
    if (auto st = platform::secureManagedDir(managedDir); !st)
      return fail(Error::wrapIn("设置托管目录权限失败：", st.error()));
  }
  if (auto st = env().createDirs(platform::joinPath(managedDir, kManagedSitesDir), kManagedDirMode);
      !st)
    return fail(dirError(st.error()));
  if (auto st = agent::makeWorldReadableDirs(managedChallengeDir(managedDir), kChallengeParents);
      !st)
    return fail(dirError(st.error()));
  return {};
}

platform::Hook<Result<std::string>()> newSnippetIDFunc{[]() -> Result<std::string> {
  unsigned char buf[kSnippetIDBytes];
  // RAND_bytes returns 1 on success; with any other result the buffer must not become a name.
  if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source unavailable");
  return util::toHex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}};

Result<std::string> allocateSnippetPath(const std::string& managedDir,
                                        std::set<std::string>& taken) {
  const std::string sites = platform::joinPath(managedDir, kManagedSitesDir);
  // Each try draws a new id, so a collision costs one of eight tries, while a failing random
  // source ends the search at once.
  for (int i = 0; i < kSnippetNameTries; ++i) {
    auto id = newSnippetIDFunc();
    if (!id) return fail(id.error());
    std::string path = platform::joinPath(sites, *id + ".conf");
    if (taken.contains(path)) continue;
    // A dangling link counts as taken, and so does anything we cannot look at.
    auto info = env().lstat(path);
    if (info || !platform::isNotFound(info.error())) continue;
    // Recorded so that a later call with the same set cannot return this path before its file
    // exists.
    taken.insert(path);
    return path;
  }
  return fail("无法分配托管片段文件名");
}

}  // namespace korvane::nginx
