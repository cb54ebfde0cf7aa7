// An Env that forwards to the real one but fails chosen operations with a
// chosen errno, optionally only after some calls or for some paths, and
// counts every call.
#pragma once

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace korvane::testing {

enum class FaultOp {
  CreateExclusive,
  OpenAppend,
  Append,  // WritableFile::append
  Sync,    // WritableFile::sync
  Close,   // WritableFile::close
  ReadFile,
  ReadRegularNoFollow,
  Stat,
  Lstat,
  Rename,
  RemoveFile,
  RemoveDir,
  CreateDir,
  CreateDirs,
  Chmod,
  ListDir,
  SyncDir,
  GetFileSecurity,
  SetFileDacl,
  CurrentUserSid,
  ReadFileHead,
  ChmodDirNoFollow,
  SetFileOwner,
  OpenRegularNoFollow,
  kCount,
};

struct Fault {
  int error = EIO;
  int afterCalls = 0;       // this many matching calls succeed first
  int times = -1;           // how many calls fail then; -1: all later ones
  std::string pathContains;  // only calls whose path holds this text
};

class FaultEnv : public platform::Env {
 public:
  FaultEnv();  // over platform::defaultEnv()
  explicit FaultEnv(platform::Env& base);

  void arm(FaultOp op, Fault fault = {});
  void disarm(FaultOp op);
  void disarmAll();
  // Calls of op so far, failed ones included.
  int calls(FaultOp op) const;
  // Calls of op that were made to fail.
  int failures(FaultOp op) const;

  // Decides one call: the injected error, if any. Public for the file wrapper.
  std::optional<Error> check(FaultOp op, const std::string& path);

  Result<std::unique_ptr<platform::WritableFile>> createExclusive(const std::string& path,
                                                                  uint32_t mode) override;
  Result<std::unique_ptr<platform::WritableFile>> openAppend(const std::string& path,
                                                             uint32_t mode,
                                                             bool noFollow) override;
  Result<std::string> readFile(const std::string& path, size_t cap) override;
  Result<std::pair<platform::FileInfo, std::string>> readRegularNoFollow(const std::string& path,
                                                                         size_t cap) override;
  Result<platform::OpenFile> openRegularNoFollow(const std::string& path) override;
  Result<std::string> readFileHead(const std::string& path, size_t n) override;
  Result<platform::FileInfo> stat(const std::string& path) override;
  Result<platform::FileInfo> lstat(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status removeFile(const std::string& path) override;
  Status removeDir(const std::string& path) override;
  Status createDir(const std::string& path, uint32_t mode) override;
  Status createDirs(const std::string& path, uint32_t mode) override;
  Status chmod(const std::string& path, uint32_t mode) override;
  Status chmodDirNoFollow(const std::string& path, uint32_t mode) override;
  Result<std::vector<std::string>> listDir(const std::string& path) override;
  Status syncDir(const std::string& path) override;
  Result<platform::SecurityInfo> getFileSecurity(const std::string& path) override;
  // Counted and failed as GetFileSecurity.
  Result<platform::SecurityInfo> getOpenFileSecurity(const platform::OpenFile& file,
                                                     const std::string& path) override;
  Status setFileDacl(const std::string& path, const platform::Dacl& dacl,
                     bool isProtected) override;
  Status setFileOwner(const std::string& path, const std::string& ownerSid,
                      const std::string& groupSid) override;
  Result<std::string> currentUserSid() override;

 private:
  struct Slot {
    std::optional<Fault> fault;
    int calls = 0;
    int matching = 0;
    int failures = 0;
  };
  platform::Env& base_;
  mutable std::mutex mu_;
  std::array<Slot, static_cast<size_t>(FaultOp::kCount)> slots_;
};

}  // namespace korvane::testing
