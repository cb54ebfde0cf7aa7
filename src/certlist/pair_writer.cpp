#include "certlist/pair_writer.h"

#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/env.h"

namespace korvane::certlist {
namespace {

using platform::env;
using platform::FileInfo;
using platform::FileType;

constexpr size_t kOldCopyLimit = 4 << 20;

struct Staged {
  std::string target, path;
  std::optional<FileInfo> old;    // the target as it was
  std::optional<std::string> oldContent;
};

Error tagged(int which, Error e) { return Error::typed(PairFailure(which), "", std::move(e)); }

Result<std::string> stageName(const std::string& target) {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
    return fail("secure random source unavailable");
  return platform::joinPath(platform::dirName(target), ".ssl-stage-" + std::to_string(n));
}

Status fill(platform::WritableFile& file, const std::string& content, const Staged& s,
            uint32_t mode) {
  if (s.old && s.old->type == FileType::Regular) {
    const FileInfo& o = *s.old;
    if (auto st = env().setOwner(file.path(), o.uid, o.gid); !st) return st;
    mode = o.mode & 07777;
  }
  if (auto st = env().chmod(file.path(), mode); !st) return st;
  if (auto st = file.append(content); !st) return st;
  return file.sync();
}

Result<Staged> stage(const PairFile& want) {
  Staged s{want.path, {}, {}, {}};
  if (auto info = env().lstat(want.path)) {
    if (info->type == FileType::Directory || info->type == FileType::Other)
      return fail(Error::sys(EISDIR, want.path + " is not a regular file"));
    s.old = *info;
  } else if (!platform::isNotFound(info.error())) {
    return fail(std::move(info.error()));
  }
  auto name = stageName(want.path);
  if (!name) return fail(std::move(name.error()));
  auto file = env().createExclusive(*name, 0600);
  if (!file) return fail(std::move(file.error()));
  s.path = *name;
  Status st = fill(**file, want.content, s, want.newMode);
  Status closed = (*file)->close();
  if (st && !closed) st = closed;
  if (!st) {
    (void)env().removeFile(s.path);
    return fail(std::move(st.error()));
  }
  return s;
}

void putBack(const Staged& cert) {
  if (!cert.old) {
    (void)env().removeFile(cert.target);
    return;
  }
  if (!cert.oldContent) return;
  PairFile old{cert.target, *cert.oldContent, cert.old->mode & 07777};
  if (auto s = stage(old)) {
    if (!env().rename(s->path, cert.target)) (void)env().removeFile(s->path);
  }
}

}  // namespace

void DirFlushes::flush() {
  for (const auto& dir : dirs_) (void)env().syncDir(dir);
  dirs_.clear();
}

Status writePair(const PairFile& cert, const PairFile& key, DirFlushes* later) {
  auto c = stage(cert);
  if (!c) return fail(tagged(0, std::move(c.error())));
  auto k = stage(key);
  if (!k) {
    (void)env().removeFile(c->path);
    return fail(tagged(1, std::move(k.error())));
  }
  if (c->old && c->old->type == FileType::Regular)
    if (auto old = env().readFile(cert.path, kOldCopyLimit)) c->oldContent = std::move(*old);
  if (auto st = env().rename(c->path, cert.path); !st) {
    (void)env().removeFile(c->path);
    (void)env().removeFile(k->path);
    return fail(tagged(0, std::move(st.error())));
  }
  if (auto st = env().rename(k->path, key.path); !st) {
    (void)env().removeFile(k->path);
    putBack(*c);
    return fail(tagged(1, std::move(st.error())));
  }
  DirFlushes now;
  DirFlushes& flushes = later ? *later : now;
  flushes.add(platform::dirName(cert.path));
  flushes.add(platform::dirName(key.path));
  now.flush();
  return {};
}

}  // namespace korvane::certlist
