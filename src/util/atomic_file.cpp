#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/rand.h>

#include "platform/env.h"
#include "util/files.h"

namespace korvane::util {
namespace {

using platform::env;
using platform::WritableFile;

constexpr int kStageAttempts = 10;

Result<std::string> stagedName() {
  uint64_t n = 0;
  unsigned char buf[sizeof n];
  if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source unavailable");
  std::memcpy(&n, buf, sizeof n);
  return ".ssl-stage-" + std::to_string(n);
}

// Owner-only until the access list and mode are settled.
Result<std::unique_ptr<WritableFile>> createStaged(const std::string& dir) {
  for (int attempt = 1;; ++attempt) {
    auto name = stagedName();
    if (!name) return fail(name.error());
    auto file = env().createExclusive(platform::joinPath(dir, *name), 0600);
    if (file || platform::sysCode(file.error()) != EEXIST || attempt == kStageAttempts)
      return file;
  }
}

Status fillStaged(const std::string& target, WritableFile& file, std::string_view content,
                  uint32_t mode, int rule) {
  // Both are settled before any content is written. The mode goes first: on
  // POSIX it sets every permission bit, and the access list then decides who
  // beyond the owner may read (on Windows the mode is only the read-only flag).
  // Permission bits only: a mode read back from a journal must not make a
  // certificate set-user-id.
  if (auto st = env().chmod(file.path(), mode & 0777); !st) return st;
  if (auto st = platform::preserveFileOwner(target, file.path(), rule); !st) return st;
  if (auto st = file.append(content); !st) return st;
  return file.sync();
}

}  // namespace

Status replaceAtomicACL(const std::string& target, std::string_view content, uint32_t mode,
                        int rule) {
  const std::string dir = platform::dirName(target);
  auto staged = createStaged(dir);
  if (!staged) return fail(staged.error());
  WritableFile& file = **staged;
  const std::string stagedPath = file.path();

  if (auto st = fillStaged(target, file, content, mode, rule); !st) {
    (void)file.close();
    (void)env().removeFile(stagedPath);
    return st;
  }
  if (auto st = file.close(); !st) {
    (void)env().removeFile(stagedPath);
    return st;
  }
  if (auto st = env().rename(stagedPath, target); !st) {
    (void)env().removeFile(stagedPath);
    return st;
  }
  // The content is in place either way; this only makes the rename durable.
  (void)env().syncDir(dir);
  return {};
}

Status replaceAtomic(const std::string& target, std::string_view content, uint32_t mode) {
  return replaceAtomicACL(target, content, mode, newFilePrivate);
}

}  // namespace korvane::util
