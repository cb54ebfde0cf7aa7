/*
 * Carries out the Env operations with POSIX calls and turns a failed call into an error naming the
 * operation and the path. File reads go through openRegular or openRegularNoFollow, which check
 * the opened descriptor rather than the name, and then through a loop with a size limit. Writes go
 * through a PosixWritableFile, made by openWritable or, when links must not be followed, by
 * openOwnRegularAppend. Security information, DACLs and SID-based owners are left to the posix_acl
 * functions. PosixEnv has no fields of its own, and defaultEnv hands out one shared instance.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/env.h"
#include "platform/fd.h"
#include "platform/posix_acl.h"

namespace korvane::platform {
namespace {

// Symlink can only come out of a mode read by lstat, since stat reports the file a link leads to.
FileType typeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.type = typeOf(st.st_mode);
  // Keeps the permission, set-id and sticky bits; the file type bits are dropped, as type already
  // holds them.
  i.mode = st.st_mode & 07777;
  i.size = static_cast<uint64_t>(st.st_size);
  // Whole nanoseconds since the epoch: 2 s and 5 ns become 2000000005. The cast comes first so
  // that the product is computed in 64 bits.
  i.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  i.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  i.device = st.st_dev;
  i.inode = st.st_ino;
  return i;
}

// Opens for reading without blocking (a FIFO planted where a state file
// belongs would hang the open or the first read) and refuses whatever is not
// a regular file.
Result<Fd> openRegular(const std::string& path) {
  // A link at the name is followed here, unlike in openRegularNoFollow; the type check then
  // applies to the file it led to.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return failSys(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failSys(errno, "fstat " + path);
  if (!S_ISREG(st.st_mode))
    return fail(Error::typed(NotRegularFile{}, path + " is not a regular file"));
  return fd;
}

// Reads at most cap bytes; one byte more means the file is too large.
Result<std::string> readCapped(int fd, const std::string& path, size_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failSys(errno, "read " + path);
    }
    if (n == 0) return out;
    // Checked before the append, so out never grows past cap. With cap 10, a file of 10 bytes
    // passes and an 11th byte fails with EFBIG. Counting what was read, not st_size, also covers a
    // file that grows meanwhile.
    if (out.size() + static_cast<size_t>(n) > cap)
      return failSys(EFBIG, "read " + path + ": more than " + std::to_string(cap) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
}

// Owns the descriptor until close; fd_ is -1 from then on, and append, sync and close fail with
// EBADF. The destructor closes a file still open but drops any error, so a caller who needs to
// know must call close itself.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const override { return path_; }

  Status append(std::string_view data) override {
    if (fd_ < 0) return failSys(EBADF, "write " + path_);
    // write may take fewer bytes than asked, so the rest is sent again. After a failure, part of
    // data may already be in the file.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failSys(errno, "write " + path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Status sync() override {
    if (fd_ < 0) return failSys(EBADF, "fsync " + path_);
    if (::fsync(fd_) != 0) return failSys(errno, "fsync " + path_);
    return {};
  }
  Status close() override {
    if (fd_ < 0) return failSys(EBADF, "close " + path_);
    // fd_ is cleared before the result is known, so the destructor can't close the same number a
    // second time.
    int rc = ::close(std::exchange(fd_, -1));
    // After close the descriptor is gone even on EINTR; retrying could hit another file.
    if (rc != 0 && errno != EINTR) return failSys(errno, "close " + path_);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

// op is just the verb for the error text. mode counts only when the open creates the file, and the
// umask is taken off it.
Result<std::unique_ptr<WritableFile>> openWritable(const std::string& path, int flags,
                                                   uint32_t mode, const char* op) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return failSys(errno, std::string(op) + " " + path);
  return std::make_unique<PosixWritableFile>(path, fd);
}

// Files in directories others may write to: a planted FIFO must not block
// the open, and a file someone else created or linked there must not receive
// our entries.
Result<std::unique_ptr<WritableFile>> openOwnRegularAppend(const std::string& path,
                                                           uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    Error e = Error::sys(err, "open " + path);
    // ELOOP: a link; ENXIO: a FIFO nobody reads or a device.
    if (err == ELOOP || err == ENXIO) return fail(Error::typed(NotRegularFile{}, "", std::move(e)));
    return fail(std::move(e));
  }
  // From here file owns the descriptor, so each early return below closes it.
  auto file = std::make_unique<PosixWritableFile>(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failSys(errno, "fstat " + path);
  if (!S_ISREG(st.st_mode))
    return fail(Error::typed(NotRegularFile{}, path + " is not a regular file"));
  // A hard link planted at the name would pass our lines to the file it shares.
  if (st.st_nlink > 1)
    return fail(Error::typed(NotRegularFile{}, path + " has more than one link"));
  // The owner must be our effective user; even root is refused a file that belongs to uid 1000.
  if (st.st_uid != ::geteuid())
    return fail(Error::typed(NotOwnFile{}, path + " belongs to uid " + std::to_string(st.st_uid)));
  // Non-blocking mode was needed for the open alone. F_SETFL sets the status flags as a whole, so
  // the current ones are read first to keep O_APPEND.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failSys(errno, "fcntl " + path);
  return file;
}

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path,
                                                        uint32_t mode) override {
    // With O_EXCL any existing name fails with EEXIST, a dangling link included.
    return openWritable(path, O_CREAT | O_EXCL | O_NOFOLLOW, mode, "create");
  }

  Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path, uint32_t mode,
                                                   bool noFollow) override {
    // noFollow asks for more than refusing a link: the file must also be regular, have a single
    // link and be ours.
    if (noFollow) return openOwnRegularAppend(path, mode);
    return openWritable(path, O_CREAT | O_APPEND, mode, "open");
  }

  Result<std::string> readFile(const std::string& path, size_t cap) override {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    return readCapped(fd->get(), path, cap);
  }

  Result<std::string> readFileHead(const std::string& path, size_t n) override {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    std::string out(n, '\0');
    size_t got = 0;
    // Loops because one read may return less than asked. A file of 30 bytes with n 100 gives 30
    // bytes; a longer file is cut at n without an error, unlike in readFile.
    while (got < n) {
      ssize_t r = ::read(fd->get(), out.data() + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return failSys(errno, "read " + path);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  Result<OpenFile> openRegularNoFollow(const std::string& path) override {
    // O_NONBLOCK keeps a FIFO from blocking the open before fstat can refuse it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      int err = errno;
      Error e = Error::sys(err, "open " + path);
      // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP; links among the
      // directories before it are still followed.
      if (err == ELOOP) return fail(Error::typed(NotRegularFile{}, "", std::move(e)));
      return fail(std::move(e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failSys(errno, "fstat " + path);
    if (!S_ISREG(st.st_mode))
      return fail(Error::typed(NotRegularFile{}, path + " is not a regular file"));
    // The info comes from the descriptor handed back, so both describe the same file even if the
    // name is replaced meanwhile.
    return OpenFile{std::move(fd), infoOf(st)};
  }

  Result<std::pair<FileInfo, std::string>> readRegularNoFollow(const std::string& path,
                                                               size_t cap) override {
    auto file = openRegularNoFollow(path);
    if (!file) return std::unexpected(file.error());
    auto content = readCapped(file->fd.get(), path, cap);
    if (!content) return std::unexpected(content.error());
    return std::pair{file->info, std::move(*content)};
  }

  Result<FileInfo> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failSys(errno, "stat " + path);
    return infoOf(st);
  }

  Result<FileInfo> lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failSys(errno, "lstat " + path);
    return infoOf(st);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return failSys(errno, "rename " + from + " " + to);
    return {};
  }

  Status removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return failSys(errno, "remove " + path);
    return {};
  }

  Status removeDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return failSys(errno, "rmdir " + path);
    return {};
  }

  Status createDir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return failSys(errno, "mkdir " + path);
    return {};
  }

  // Works from the far end: for "a/b/c" with only "a" present, it recurses to "a", then makes
  // "a/b" and "a/b/c". A directory that exists keeps its mode, and parents already made stay when
  // a later step fails.
  Status createDirs(const std::string& path, uint32_t mode) override {
    if (path.empty()) return failSys(ENOENT, "mkdir ");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return failSys(ENOTDIR, "mkdir " + path);
    }
    std::string parent = dirName(path);
    // dirName gives "/" for "/" and "." for ".", so this test ends the recursion there.
    if (parent != path) {
      auto made = createDirs(parent, mode);
      if (!made) return made;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      // Someone else may have made it meanwhile.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return failSys(err, "mkdir " + path);
    }
    return {};
  }

  Status chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return failSys(errno, "chmod " + path);
    return {};
  }

  // The mode is changed through the descriptor, so it lands on the directory that was opened,
  // whatever the name leads to by then. A link at the name fails the open.
  Status chmodDirNoFollow(const std::string& path, uint32_t mode) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return failSys(errno, "open " + path);
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
      return failSys(errno, "chmod " + path);
    return {};
  }

  Result<std::vector<std::string>> listDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failSys(errno, "open " + path);
    // On success dir takes over fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int err = errno;
      ::close(fd);
      return failSys(err, "opendir " + path);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (!ent) break;
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Taken before closedir, which may change it. After an error the names read so far are
    // dropped.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return failSys(err, "readdir " + path);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Syncing a file does not cover its name; syncing the directory makes created, renamed or
  // removed entries last through a crash.
  Status syncDir(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failSys(errno, "open " + path);
    if (::fsync(fd.get()) != 0) return failSys(errno, "fsync " + path);
    return {};
  }

  Result<SecurityInfo> getFileSecurity(const std::string& path) override {
    return readPosixSecurity(path);
  }

  // Read through the descriptor; path serves only the error text.
  Result<SecurityInfo> getOpenFileSecurity(const OpenFile& file, const std::string& path) override {
    return readPosixSecurityOf(file.fd.get(), path);
  }

  Status setFileDacl(const std::string& path, const Dacl& dacl, bool /*isProtected*/) override {
    // Mode bits know no inheritance: protection follows from the entries.
    return applyPosixDacl(path, dacl);
  }

  Status setFileOwner(const std::string& path, const std::string& ownerSid,
                      const std::string& groupSid) override {
    return applyPosixOwner(path, ownerSid, groupSid);
  }

  Result<std::string> currentUserSid() override { return sidForUid(::geteuid()); }
};

}  // namespace

Result<std::string> Env::realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free. The path must exist.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return failSys(errno, "realpath " + path);
  return std::string(resolved.get());
}

// Acts on a link itself, not its target. An id of 0xFFFFFFFF becomes -1, which leaves that owner
// or group as it is.
Status Env::setOwner(const std::string& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return failSys(errno, "chown " + path);
  return {};
}

Env& defaultEnv() {
  static PosixEnv e;
  return e;
}

}  // namespace korvane::platform
