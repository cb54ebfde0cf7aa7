/*
 * Reads a deployed file with its permission bits, accepting only an absolute path to a regular
 * file that stays the same from look-up to read.
 */
#include <string>

#include "platform/env.h"
#include "util/files.h"

namespace korvane::util {
namespace {

constexpr size_t kDeployFileCap = 64u << 20;

Error notRegular(const std::string& path) {
  return Error("safe deployment requires a regular file, symlink targets must be registered "
               "explicitly: " + path);
}

}  // namespace

Result<DeployFile> readDeployFile(const std::string& path) {
  if (!platform::isAbsolutePath(path)) return fail("certificate paths must be absolute");
  auto entry = platform::env().lstat(path);
  if (!entry) return fail(entry.error());
  // lstat does not follow links, so a symbolic link is seen as such and refused.
  if (entry->type != platform::FileType::Regular) return fail(notRegular(path));

  // The entry may be swapped between the look-up and the open; only the
  // file that was examined is read.
  auto read = platform::env().readRegularNoFollow(path, kDeployFileCap);
  if (!read) {
    if (platform::isNotRegularFile(read.error())) return fail(notRegular(path));
    return fail(read.error());
  }
  const auto& [info, content] = *read;
  // Inode numbers are unique only within one device, so both must match to prove it is the same
  // file.
  if (info.type != platform::FileType::Regular || info.inode != entry->inode ||
      info.device != entry->device)
    return fail(notRegular(path));
  // The mask drops set-id and sticky bits: 04755 becomes 0755.
  return DeployFile{path, content, info.mode & 0777};
}

}  // namespace korvane::util
