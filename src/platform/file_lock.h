// An exclusive lock on a file, held while the object lives (the lock of
// one daemon per working directory, the nginx registry's lock across the
// agent's processes).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace korvane::platform {

// The detail of a lock that another process (or another holder in this
// one) has.
struct LockHeld : ErrorDetail {};
bool isLockHeld(const Error& e);

class FileLock {
 public:
  // Creates path (mode 0600) when missing and takes its lock without
  // waiting. A link, FIFO or other non-regular file is refused; a lock held
  // elsewhere fails with LockHeld. The descriptor is closed on exec, so a
  // started program never keeps the lock past us.
  static Result<FileLock> tryAcquire(const std::string& path);
  // The same, but a lock held elsewhere is waited for, up to limit on the
  // clock (short pauses between tries), before it fails with LockHeld; the
  // thread's stop (threadStop) ends the wait with Stopped.
  static Result<FileLock> acquire(const std::string& path, SteadyDuration limit);

  // Replaces the file's content through the held descriptor: what the
  // holder is, for the one refused to say (read back as input).
  Status write(std::string_view text);
  // The file's content through the held descriptor, at most cap bytes (what
  // another holder wrote: input).
  Result<std::string> read(size_t cap) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvane::platform
