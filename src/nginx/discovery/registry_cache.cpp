// The registry kept in memory while its file stays the same file (device,
// inode, size, modification and change time), so a heartbeat or a lookup
// costs a stat instead of a parse. The change time catches an edit whose
// modification time was set back. A file changed within the time stamps'
// coarse step after it was read could keep them all, so such an entry is
// trusted only after its content was read again and found the same.
#include "nginx/discovery/registry_cache.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "agent/nginx_registry_file.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

// Wider than any file system's time stamp step.
constexpr auto kSettleTime = std::chrono::seconds(2);
constexpr size_t kMaxRegistryBytes = 64 << 20;

struct fileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const fileIdentity&) const = default;
};

// The identity of a regular file the reader would take; none otherwise.
std::optional<fileIdentity> identityOf(const std::string& path) {
  auto info = platform::env().stat(path);
  if (!info || info->type != platform::FileType::Regular || info->size > kMaxRegistryBytes)
    return std::nullopt;
  return fileIdentity{info->device, info->inode, info->size, info->mtimeNs, info->ctimeNs};
}

size_t digestOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Both time stamps are old: a modification time set back says nothing of
// when the file last changed.
bool settledAt(const fileIdentity& id, platform::TimePoint readStart) {
  const auto latest = platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::nanoseconds(std::max(id.mtimeNs, id.ctimeNs))));
  return latest + kSettleTime <= readStart;
}

struct cacheEntry {
  fileIdentity id;
  size_t digest = 0;
  bool settled = false;
  std::shared_ptr<registryState> state;
};

std::mutex& cacheLock() {
  static std::mutex m;
  return m;
}

std::optional<cacheEntry>& cache() {
  static std::optional<cacheEntry> entry;
  return entry;
}

Result<std::shared_ptr<registryState>> decode(std::string& text) {
  if (auto fast = decodeRegistryFast(text)) return std::make_shared<registryState>(std::move(*fast));
  auto tree = decodeRegistryTree(text);
  if (!tree) return fail(tree.error());
  return std::make_shared<registryState>(std::move(*tree));
}

}  // namespace

Result<registryRead> readRegistryState(bool withText) {
  const std::string path = agent::nginxRegistryPath();
  std::lock_guard lock(cacheLock());
  auto& entry = cache();
  const auto before = identityOf(path);
  if (!withText && before && entry && entry->id == *before && entry->settled)
    return registryRead{entry->state, std::nullopt};
  const platform::TimePoint readStart = platform::now();
  auto text = agent::readNginxRegistryText();
  if (!text) {
    entry.reset();
    return fail(text.error());
  }
  const auto after = identityOf(path);
  const size_t digest = digestOf(*text);
  const bool same = before && after && *before == *after;
  if (same && entry && entry->id == *after && entry->digest == digest) {
    entry->settled = settledAt(*after, readStart);
    return registryRead{entry->state, withText ? std::optional(std::move(*text)) : std::nullopt};
  }
  entry.reset();
  std::string parsed = withText ? *text : std::move(*text);
  auto state = decode(parsed);
  if (!state) return fail(state.error());
  if (same) entry = cacheEntry{*after, digest, settledAt(*after, readStart), *state};
  return registryRead{*state, withText ? std::optional(std::move(*text)) : std::nullopt};
}

std::shared_ptr<registryState> takeRegistryState(std::shared_ptr<registryState> state) {
  std::lock_guard lock(cacheLock());
  auto& entry = cache();
  if (entry && entry->state == state) entry.reset();
  // Nobody else holds it now: it may be changed where it is.
  if (state.use_count() == 1) return state;
  return std::make_shared<registryState>(*state);
}

void keepRegistryState(std::shared_ptr<registryState> state, std::string_view text) {
  const std::string path = agent::nginxRegistryPath();
  std::lock_guard lock(cacheLock());
  auto& entry = cache();
  entry.reset();
  if (auto id = identityOf(path); id && id->size == text.size())
    entry = cacheEntry{*id, digestOf(text), false, std::move(state)};
}

void forgetRegistryState() {
  std::lock_guard lock(cacheLock());
  cache().reset();
}

}  // namespace korvane::nginx
