/*
 * Keeps one process-wide list of live hooks and, while a ScopedInstall runs its installers, a
 * pointer to the undo list being filled. One mutex guards both, so hooks may come, go and be
 * listed on different threads. The undos run later in ~ScopedInstall, without that lock.
 */
#include "platform/hook.h"

#include <algorithm>
#include <atomic>
#include <ranges>

#include <fmt/format.h>

namespace korvane::platform {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const HookBase*> hooks;
  // The undo list of the ScopedInstall running its installers, if any.
  std::vector<std::function<void()>>* recording = nullptr;
};

// Never destroyed: hooks with static storage leave it during exit.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

HookBase::HookBase(std::source_location where) : where_(where) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.hooks.push_back(this);
}

HookBase::~HookBase() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.hooks, this);
}

std::string HookBase::where() const {
  return fmt::format("{}:{}", where_.file_name(), where_.line());
}

std::vector<const HookBase*> HookBase::all() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.hooks;
}

uint64_t HookBase::nextOverrideId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void HookBase::recordInstall(std::function<void()> undo) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.recording) r.recording->push_back(std::move(undo));
}

ScopedInstall::Recording::Recording(std::vector<std::function<void()>>& undo) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Remembering the outer list lets ScopedInstalls nest: the inner one records its own undos, then
  // the outer goes on collecting.
  outer_ = std::exchange(r.recording, &undo);
}

ScopedInstall::Recording::~Recording() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.recording = outer_;
}

ScopedInstall::~ScopedInstall() {
  // Installing A and then B records "back to default" and "back to A". Newest first ends at the
  // default; oldest first would leave A installed.
  for (auto& undo : std::views::reverse(undo_)) undo();
}

}  // namespace korvane::platform
