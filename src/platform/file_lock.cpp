/*
 * Takes an exclusive flock on a file, creating it when missing, and reads or rewrites its text
 * through the same descriptor. acquire repeats tryAcquire until it succeeds, the limit passes or
 * the thread's stop fires. A FileLock owns its descriptor and gives up the lock by closing it; the
 * file stays on disk.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace korvane::platform {

bool isLockHeld(const Error& e) { return e.has<LockHeld>(); }

Result<FileLock> FileLock::tryAcquire(const std::string& path) {
  // O_NOFOLLOW turns a final symbolic link into ELOOP. O_NONBLOCK keeps the open from waiting on a
  // special file, which the fstat check then refuses.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail(Error::typed(NotRegularFile{}, path + " is not a regular file"));
    return failSys(err, "open " + path);
  }
  // From here on each early return closes fd through lock.
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failSys(errno, "fstat " + path);
  if (!S_ISREG(st.st_mode))
    return fail(Error::typed(NotRegularFile{}, path + " is not a regular file"));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return fail(Error::typed(LockHeld{}, path + " is locked"));
    return failSys(errno, "lock " + path);
  }
  return lock;
}

Result<FileLock> FileLock::acquire(const std::string& path, SteadyDuration limit) {
  constexpr SteadyDuration kPause = std::chrono::milliseconds(20);
  const SteadyTime deadline = steadyNow() + limit;
  const CancelToken stop = threadStop();
  for (;;) {
    auto lock = tryAcquire(path);
    // Even a zero limit gets one attempt. Only LockHeld is retried, and it is also what the caller
    // gets at the deadline.
    if (lock || !isLockHeld(lock.error()) || steadyNow() >= deadline) return lock;
    // With 5 ms left the pause is 5 ms, not 20.
    if (waitFor(stop, std::min(kPause, deadline - steadyNow())))
      return fail(Error::typed(Stopped{}, path + ": stopped while waiting for its lock"));
  }
}

Status FileLock::write(std::string_view text) {
  // Emptied first so that a shorter text leaves no tail of the old one.
  if (::ftruncate(fd_, 0) != 0) return failSys(errno, "truncate the lock file");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failSys(n < 0 ? errno : EIO, "write the lock file");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> FileLock::read(size_t cap) const {
  std::string text(cap, '\0');
  size_t done = 0;
  // pread leaves the file position alone, so each call starts at offset 0. Text beyond cap is cut
  // off without an error.
  while (done < cap) {
    ssize_t n = ::pread(fd_, text.data() + done, cap - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failSys(errno, "read the lock file");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvane::platform
