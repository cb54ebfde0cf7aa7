#include "agent/loop_lock.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "agent/heartbeat.h"
#include "config/store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvane::agent {
namespace {

constexpr std::string_view kWindowNote = "window";
constexpr std::string_view kDaemonNote = "daemon";
// A note is one short line; anything longer is not ours.
constexpr size_t kMaxNoteBytes = 64;
// The holder writes its note just after taking the lock, so one refused in
// between reads none, or the last holder's: it reads again for a moment.
constexpr std::chrono::milliseconds kNoteSettle{500};
constexpr std::chrono::milliseconds kNotePause{10};

std::atomic<bool> daemonServesValue{false};
std::mutex faultMu;
std::string faultValue;

std::string_view noteOf(LoopHolder holder) {
  return holder == LoopHolder::Window ? kWindowNote : kDaemonNote;
}

// The lock file read back as input: no link followed, no blocking open, a
// regular file, a few bytes. Only "<holder> <pid>\n" naming a process that
// runs can be the current holder's note; a holder gone leaves its note
// behind only when it did not end as it should.
std::optional<LoopHolder> currentHolder() {
  auto read = platform::env().readRegularNoFollow(kLoopLockFile, kMaxNoteBytes);
  if (!read) return std::nullopt;
  std::string_view text = read->second;
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view word = text.substr(0, blank), digits = text.substr(blank + 1);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  if (word != kWindowNote && word != kDaemonNote) return std::nullopt;
  if (platform::processes().state(pid) == platform::ProcessState::Ended) return std::nullopt;
  return word == kWindowNote ? LoopHolder::Window : LoopHolder::Daemon;
}

Error heldBy() {
  const auto until = platform::steadyNow() + kNoteSettle;
  auto holder = currentHolder();
  while (!holder && platform::steadyNow() < until) {
    platform::sleepFor(kNotePause);
    holder = currentHolder();
  }
  if (holder == LoopHolder::Window)
    return Error::typed(WindowHoldsLoop{},
                        fmt::format("the korvane window of this working directory runs its "
                                    "heartbeat loop ({} is locked)",
                                    kLoopLockFile));
  return Error::typed(platform::LockHeld{},
                      fmt::format("another korvane daemon is already running in this working "
                                  "directory ({} is locked)",
                                  kLoopLockFile));
}

}  // namespace

LoopLock::LoopLock(LoopLock&& other) noexcept { *this = std::move(other); }

LoopLock& LoopLock::operator=(LoopLock&& other) noexcept {
  if (this == &other) return *this;
  release();
  if (other.lock_) {
    lock_.emplace(std::move(*other.lock_));
    other.lock_.reset();
  }
  return *this;
}

LoopLock::~LoopLock() { release(); }

void LoopLock::release() {
  if (!lock_) return;
  (void)lock_->write("");
  lock_.reset();
}

Result<LoopLock> lockHeartbeatLoop(LoopHolder self) {
  if (auto made = platform::env().createDirs(config::kConfigDir, 0755); !made)
    return fail(made.error());
  auto lock = platform::FileLock::tryAcquire(kLoopLockFile);
  if (!lock && platform::isLockHeld(lock.error())) return fail(heldBy());
  if (!lock) return failWrap("cannot lock the working directory", lock.error());
  // Only a text for the refused; the lock itself is what counts.
  (void)lock->write(fmt::format("{} {}\n", noteOf(self), ::getpid()));
  return LoopLock(std::move(*lock));
}

Result<LoopLock> waitForHeartbeatLoop(const platform::CancelToken& token, LoopHolder self,
                                      const Error& refused,
                                      const std::function<bool(const Error&)>& waitsOut,
                                      const std::function<void(const Error&)>& heard) {
  std::string last = refused.text();
  for (;;) {
    if (platform::waitFor(token, kMinHeartbeatInterval))
      return fail(Error::typed(platform::Stopped{},
                               "stopped while waiting for the heartbeat loop's lock"));
    auto lock = lockHeartbeatLoop(self);
    if (lock) return lock;
    if (!waitsOut(lock.error())) return fail(lock.error());
    if (lock.error().text() != last) heard(lock.error());
    last = lock.error().text();
  }
}

void setDaemonServes(bool serves) { daemonServesValue = serves; }

bool daemonServes() { return daemonServesValue; }

void setLoopLockFault(std::string why) {
  std::lock_guard hold(faultMu);
  faultValue = std::move(why);
}

std::string loopLockFault() {
  std::lock_guard hold(faultMu);
  return faultValue;
}

}  // namespace korvane::agent
