// Every file-system and file-security call of the agent goes through Env, so
// tests can inject faults (a failing write, flush or rename) in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/fd.h"
#include "platform/security.h"

namespace korvane::platform {

enum class FileType { Regular, Directory, Symlink, Other };

// The detail of the refusal of a link, directory, FIFO or device where a
// regular file must be.
struct NotRegularFile : ErrorDetail {};
bool isNotRegularFile(const Error& e);
// The detail of openAppend's refusal (noFollow) of a file another account owns.
struct NotOwnFile : ErrorDetail {};

struct FileInfo {
  FileType type = FileType::Other;
  uint32_t mode = 0;  // permission bits (low 12 bits of st_mode)
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;  // last status change: unlike mtime, nothing can set it back
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A file opened for reading, with what its descriptor said of it.
struct OpenFile {
  Fd fd;
  FileInfo info;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual const std::string& path() const = 0;
  virtual Status append(std::string_view data) = 0;
  virtual Status sync() = 0;  // flush to the device
  virtual Status close() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Creates a new file; fails when anything exists at path (no link followed).
  virtual Result<std::unique_ptr<WritableFile>> createExclusive(const std::string& path,
                                                                uint32_t mode) = 0;
  // Opens for appending, creating with mode. With noFollow the final name must
  // be a regular file of our own with no other name: a link (symbolic or
  // hard), FIFO, device or another account's file is refused.
  virtual Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path, uint32_t mode,
                                                           bool noFollow) = 0;
  // Whole content of a regular file (links followed); fails when it is larger
  // than cap bytes. A FIFO, device or directory is refused without blocking.
  virtual Result<std::string> readFile(const std::string& path, size_t cap) = 0;
  // Opens without following a final link and reads only when the opened
  // object is a regular file; the info is that of the opened file.
  virtual Result<std::pair<FileInfo, std::string>> readRegularNoFollow(const std::string& path,
                                                                       size_t cap) = 0;
  // Opens for reading without following a final link or blocking on a FIFO,
  // and keeps the descriptor only when the opened object is a regular file:
  // what is checked through it is what is used.
  virtual Result<OpenFile> openRegularNoFollow(const std::string& path) = 0;
  // At most the first n bytes of a regular file; a larger file is not an error.
  virtual Result<std::string> readFileHead(const std::string& path, size_t n) = 0;

  virtual Result<FileInfo> stat(const std::string& path) = 0;   // follows links
  virtual Result<FileInfo> lstat(const std::string& path) = 0;  // does not
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status removeFile(const std::string& path) = 0;
  virtual Status removeDir(const std::string& path) = 0;  // empty directory only
  virtual Status createDir(const std::string& path, uint32_t mode) = 0;  // fails if it exists
  virtual Status createDirs(const std::string& path, uint32_t mode) = 0;  // with parents
  virtual Status chmod(const std::string& path, uint32_t mode) = 0;
  // Changes a directory's mode through a descriptor; a final link is refused.
  virtual Status chmodDirNoFollow(const std::string& path, uint32_t mode) = 0;
  virtual Result<std::vector<std::string>> listDir(const std::string& path) = 0;  // names, sorted
  virtual Status syncDir(const std::string& path) = 0;

  // File security in the Windows model (see security.h).
  virtual Result<SecurityInfo> getFileSecurity(const std::string& path) = 0;
  // The same of a file already open (path names it in messages): what is
  // checked through the descriptor is what is then used.
  virtual Result<SecurityInfo> getOpenFileSecurity(const OpenFile& file,
                                                   const std::string& path) = 0;
  // Sets the DACL only; owner, group and SACL stay.
  virtual Status setFileDacl(const std::string& path, const Dacl& dacl, bool isProtected) = 0;
  // Sets owner and primary group (empty: unchanged); a final link is refused.
  virtual Status setFileOwner(const std::string& path, const std::string& ownerSid,
                              const std::string& groupSid) = 0;
  // String SID of the user of the current process token.
  virtual Result<std::string> currentUserSid() = 0;

  // The absolute path with every symbolic link resolved and "." and ".."
  // removed; an error when a component is missing.
  virtual Result<std::string> realPath(const std::string& path);
  // Gives the file (not a link's target) this owner and group.
  virtual Status setOwner(const std::string& path, uint32_t uid, uint32_t gid);
};

// The process-wide environment (the real one unless a test swapped it).
Env& env();
// The real environment of this platform.
Env& defaultEnv();

// Swaps the process-wide environment for a scope (tests).
class [[nodiscard]] ScopedEnv {
 public:
  explicit ScopedEnv(Env& e);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* saved_;
};

// Path helpers that use the platform's separator.
inline constexpr char kPathSep = '/';
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsolutePath(std::string_view path);
// Whether two paths name the same file by their text: exact here, where file
// names are case-sensitive; ignoring case where the file system folds it.
inline constexpr bool kPathsFoldCase = false;
bool samePathText(std::string_view a, std::string_view b);

}  // namespace korvane::platform
