// The file lock: taken at once when free, waited for while another holder
// has it, and given up on at the limit or when the thread's stop fires.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "platform/cancel.h"
#include "platform/file_lock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, AcquireWaitsForTheHolderToLetGo) {
  korvane::testing::TempDir dir;
  const std::string path = dir.file("registry.lock");
  auto held = FileLock::tryAcquire(path);
  ASSERT_TRUE(held) << held.error().text();
  // The lock also excludes a second attempt from the same process, which the tests here depend on.
  ASSERT_TRUE(isLockHeld(FileLock::tryAcquire(path).error()));

  // Moving the lock keeps it held. The optional lets the test release it at a chosen moment with
  // reset().
  std::optional<FileLock> holder(std::move(*held));
  // The first pause shows the waiter found the lock taken.
  korvane::testing::FakeClock clock;
  std::promise<void> paused;
  std::once_flag once;
  clock.wait = [&](const CancelToken& t, SteadyDuration d) {
    // The waiter may pause many times, but a promise can be set only once; a second set_value
    // would throw.
    std::call_once(once, [&] { paused.set_value(); });
    return defaultClock().waitFor(t, d);
  };
  auto waiter = std::async(std::launch::async, [&] { return FileLock::acquire(path, 10min); });
  // Without this the lock could be released before the waiter first tries it, and the test would
  // pass without any waiting having happened.
  paused.get_future().wait();
  holder.reset();
  auto got = waiter.get();
  EXPECT_TRUE(got) << got.error().text();
  EXPECT_TRUE(isLockHeld(FileLock::tryAcquire(path).error()));
}

// Pauses are skipped, so the 30 seconds pass on the fake clock and not in real time. Running out
// of time is reported as the lock being held, not as an error of its own.
TEST(FileLockTest, AcquireGivesUpAtTheLimit) {
  korvane::testing::TempDir dir;
  const std::string path = dir.file("registry.lock");
  auto held = FileLock::tryAcquire(path);
  ASSERT_TRUE(held) << held.error().text();
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  const auto start = clock.steadyNow();
  auto got = FileLock::acquire(path, 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isLockHeld(got.error())) << got.error().text();
  EXPECT_GE(clock.steadyNow() - start, 30s);
}

TEST(FileLockTest, TheThreadsStopEndsTheWait) {
  korvane::testing::TempDir dir;
  const std::string path = dir.file("registry.lock");
  auto held = FileLock::tryAcquire(path);
  ASSERT_TRUE(held) << held.error().text();
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  CancelToken stop;
  // The stop fires during the first wait for the holder.
  clock.wait = [&](const CancelToken& t, SteadyDuration) {
    // Cancelling from inside the wait makes sure that acquire is already waiting. The answer comes
    // from the token that acquire passed in, so the test also depends on that token following the
    // thread's stop.
    stop.cancel();
    return t.cancelled();
  };
  // Must be in place before acquire is called, which takes no token argument and gets the stop
  // from the thread.
  ScopedThreadStop scope(stop);
  auto got = FileLock::acquire(path, 10min);
  ASSERT_FALSE(got);
  EXPECT_TRUE(isStopped(got.error())) << got.error().text();
  // A stop must not look like a lock that was merely busy, or a caller might try again.
  EXPECT_FALSE(isLockHeld(got.error()));
}

// What one holder wrote is what the next one reads, up to its cap.
TEST(FileLockTest, TheNextHolderReadsWhatTheLastOneWrote) {
  korvane::testing::TempDir dir;
  const std::string path = dir.file("owed.lock");
  {
    auto first = FileLock::tryAcquire(path);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->write("a longer text first"));
    // The shorter text has to replace the longer one entirely. Writing over the start alone would
    // leave "mark 42r text first".
    ASSERT_TRUE(first->write("mark 42"));
  }
  auto next = FileLock::tryAcquire(path);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->read(64).value_or("?"), "mark 42");
  // Here the cap cuts the text short and is not an error, unlike Env::readFile. The second read
  // also starts from the beginning again.
  EXPECT_EQ(next->read(4).value_or("?"), "mark");
}

// Waiting cannot turn a link into a regular file, so the refusal must come before the limit is
// used up. The fake clock showing less than 30 seconds proves that it did not wait it out.
TEST(FileLockTest, AcquireRefusesALinkWithoutWaiting) {
  korvane::testing::TempDir dir;
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link.lock"));
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  const auto start = clock.steadyNow();
  auto got = FileLock::acquire(dir.file("link.lock"), 30s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("not a regular file"));
  EXPECT_LT(clock.steadyNow() - start, 30s);
}

}  // namespace
}  // namespace korvane::platform
