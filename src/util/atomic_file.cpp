#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/rand.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/trusted_file.h"

namespace korvane::util {
namespace {

using platform::env;
using platform::WritableFile;

constexpr int kStageAttempts = 10;
constexpr std::string_view kStagePrefix = ".ssl-stage-";

Result<std::string> stagedName() {
  uint64_t n = 0;
  unsigned char buf[sizeof n];
  if (RAND_bytes(buf, sizeof buf) != 1) return fail("secure random source unavailable");
  std::memcpy(&n, buf, sizeof n);
  return std::string(kStagePrefix) + std::to_string(n);
}

bool isStagedName(std::string_view name) {
  if (!name.starts_with(kStagePrefix)) return false;
  name.remove_prefix(kStagePrefix.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// True once per folder and process: what was stale at this run's start is
// gone after the first look, and nothing made later is stale to this run.
// Never destroyed: a thread still writing during exit may reach them.
bool firstWriteTo(const std::string& dir) {
  static auto& mu = *new std::mutex;
  static auto& seen = *new std::set<std::string>;
  std::lock_guard lock(mu);
  return seen.insert(dir).second;
}

// Longer than any write takes from staging to its move.
constexpr auto kStaleStageAge = std::chrono::minutes(10);

// A run cut off between staging and its move leaves the staged file, which
// may hold a certificate or key. Ours from before this run started are
// removed; another account's, and any newer (a write still going on), stay.
// Another process of ours (the daemon beside a command) may have staged a
// file just before this one started, so a file must also be some minutes old.
void removeStaleStaged(const std::string& dir) {
  if (!firstWriteTo(dir)) return;
  auto& procs = platform::processes();
  auto started = procs.startTime(procs.currentPid());
  auto own = env().currentUserSid();
  auto names = env().listDir(dir);
  if (!started || !own || !names) return;
  auto ns = [](platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const int64_t startedNs = std::min(ns(*started), ns(platform::now() - kStaleStageAge));
  for (const auto& name : *names) {
    if (!isStagedName(name)) continue;
    const std::string path = platform::joinPath(dir, name);
    auto info = env().lstat(path);
    if (!info || info->type != platform::FileType::Regular) continue;
    if (platform::sidForUid(info->uid) != *own || info->mtimeNs >= startedNs) continue;
    (void)env().removeFile(path);
  }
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

// What stands at the target, with a link resolved as the rules say.
struct Existing {
  std::string path;                   // the file to replace
  std::optional<platform::FileInfo> info;  // none: nothing there yet
};

Result<Existing> examine(const std::string& target, const ReplaceRules& rules) {
  const bool needsInfo = rules.link != LinkAtTarget::Replace || rules.keepOldMode ||
                         rules.privateFile || rules.readOldCap > 0;
  if (!needsInfo) return Existing{target, std::nullopt};
  auto info = env().lstat(target);
  if (!info) {
    if (platform::isNotFound(info.error())) return Existing{target, std::nullopt};
    return fail(info.error());
  }
  if (rules.link == LinkAtTarget::Replace) return Existing{target, *info};
  std::string path = target;
  if (info->type == platform::FileType::Symlink) {
    auto resolved = trustedRealPath(target);
    if (!resolved)
      return fail(Error::wrap("refusing to write through the link " + target, resolved.error()));
    path = *resolved;
    info = env().lstat(path);
    if (!info) return fail(info.error());
  }
  if (info->type != platform::FileType::Regular)
    return fail(Error::typed(platform::NotRegularFile{}, path + " is not a regular file"));
  return Existing{path, *info};
}

bool isRegular(const Existing& e) {
  return e.info && e.info->type == platform::FileType::Regular;
}

Result<std::optional<std::string>> readOld(const Existing& e, size_t cap) {
  if (cap == 0 || !isRegular(e)) return std::nullopt;
  auto read = env().readRegularNoFollow(e.path, cap);
  if (!read) return fail(read.error());
  if (read->first.inode != e.info->inode || read->first.device != e.info->device)
    return fail(Error::typed(platform::NotRegularFile{}, e.path + " changed while it was read"));
  return std::optional(std::move(read->second));
}

// The old file's owner and group stay; its access list does not.
Status makePrivate(const Existing& e, const std::string& staged) {
  if (isRegular(e)) {
    auto sec = env().getFileSecurity(e.path);
    if (!sec) return fail(sec.error());
    if (auto st = env().setFileOwner(staged, sec->ownerSid, sec->groupSid); !st) return st;
  }
  return platform::restrictWithReaders(staged, {});
}

Status fillStaged(const Existing& e, WritableFile& file, std::string_view content,
                  const ReplaceRules& rules) {
  // Both are settled before any content is written. The mode goes first: on
  // POSIX it sets every permission bit, and the access list then decides who
  // beyond the owner may read (on Windows the mode is only the read-only flag).
  // Permission bits only: a mode read back from a journal, or that of a
  // set-user-id file, must not make a certificate set-user-id.
  uint32_t mode = rules.keepOldMode && isRegular(e) ? e.info->mode : rules.mode;
  if (auto st = env().chmod(file.path(), mode & 0777); !st) return st;
  Status secured = rules.privateFile ? makePrivate(e, file.path())
                                     : platform::preserveFileOwner(e.path, file.path(), rules.rule);
  if (!secured) return secured;
  if (auto st = file.append(content); !st) return st;
  return file.sync();
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      staged_(std::exchange(other.staged_, std::string())),
      old_(std::move(other.old_)),
      existed_(other.existed_) {}

StagedFile::~StagedFile() {
  if (!staged_.empty()) (void)env().removeFile(staged_);
}

Status StagedFile::commit(bool flushDir) {
  if (staged_.empty()) return fail("staged file of " + target_ + " is gone");
  const std::string staged = std::exchange(staged_, std::string());
  if (auto st = env().rename(staged, target_); !st) {
    (void)env().removeFile(staged);
    return st;
  }
  // The content is in place either way; this only makes the rename durable.
  if (flushDir) (void)env().syncDir(platform::dirName(target_));
  return {};
}

Result<StagedFile> stageReplacement(const std::string& target, std::string_view content,
                                    const ReplaceRules& rules) {
  auto existing = examine(target, rules);
  if (!existing) return fail(existing.error());
  auto old = readOld(*existing, rules.readOldCap);
  if (!old) return fail(old.error());
  const std::string dir = platform::dirName(existing->path);
  removeStaleStaged(dir);
  auto created = createStaged(dir);
  if (!created) return fail(created.error());
  WritableFile& file = **created;
  StagedFile staged(existing->path, file.path());
  staged.old_ = std::move(*old);
  staged.existed_ = existing->info.has_value();

  Status st = fillStaged(*existing, file, content, rules);
  Status closed = file.close();
  if (!st) return fail(st.error());
  if (!closed) return fail(closed.error());
  return staged;
}

Status replaceAtomicWith(const std::string& target, std::string_view content,
                         const ReplaceRules& rules) {
  auto staged = stageReplacement(target, content, rules);
  if (!staged) return fail(staged.error());
  return staged->commit();
}

Status replaceAtomicACL(const std::string& target, std::string_view content, uint32_t mode,
                        int rule) {
  return replaceAtomicWith(target, content, ReplaceRules{.mode = mode, .rule = rule});
}

Status replaceAtomic(const std::string& target, std::string_view content, uint32_t mode) {
  return replaceAtomicACL(target, content, mode, newFilePrivate);
}

}  // namespace korvane::util
