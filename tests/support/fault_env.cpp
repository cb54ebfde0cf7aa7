/*
 * Wraps an Env so a test can make single file operations fail on demand. Each forwarded Env call
 * first asks check, which counts it under its FaultOp and decides whether the armed fault applies;
 * only when it doesn't does the call reach the base Env. Files opened for writing come back inside
 * a FaultFile, so their appends, syncs and closes pass through the same check. All of that shares
 * slots_, guarded by mu_, which is released before the base Env runs.
 */
#include "support/fault_env.h"

namespace korvane::testing {
namespace {

using platform::WritableFile;

// Gives the word that starts the injected error's message. Several operations share one:
// OpenAppend, ReadRegularNoFollow and ListDir all say "open", so a test that must tell them apart
// should use calls or failures. The switch has no default, which lets compilers warn when a new
// FaultOp lacks a case.
const char* opName(FaultOp op) {
  switch (op) {
    case FaultOp::CreateExclusive: return "create";
    case FaultOp::OpenAppend: return "open";
    case FaultOp::Append: return "write";
    case FaultOp::Sync: return "fsync";
    case FaultOp::Close: return "close";
    case FaultOp::ReadFile: return "read";
    case FaultOp::ReadRegularNoFollow: return "open";
    case FaultOp::Stat: return "stat";
    case FaultOp::Lstat: return "lstat";
    case FaultOp::Rename: return "rename";
    case FaultOp::RemoveFile: return "remove";
    case FaultOp::RemoveDir: return "rmdir";
    case FaultOp::CreateDir:
    case FaultOp::CreateDirs: return "mkdir";
    case FaultOp::Chmod: return "chmod";
    case FaultOp::ListDir: return "open";
    case FaultOp::SyncDir: return "fsync";
    case FaultOp::GetFileSecurity: return "get security of";
    case FaultOp::SetFileDacl: return "set DACL of";
    case FaultOp::CurrentUserSid: return "token user of";
    case FaultOp::ReadFileHead: return "read";
    case FaultOp::ChmodDirNoFollow: return "chmod";
    case FaultOp::SetFileOwner: return "chown";
    case FaultOp::OpenRegularNoFollow: return "open";
    case FaultOp::kCount: break;
  }
  return "?";
}

// Holds only a reference to the FaultEnv, which must therefore outlive each file it opened. Faults
// match on the wrapped file's own path.
class FaultFile final : public WritableFile {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<WritableFile> inner)
      : env_(env), inner_(std::move(inner)) {}
  const std::string& path() const override { return inner_->path(); }
  Status append(std::string_view data) override {
    // An injected append failure writes nothing, not even a part of data.
    if (auto e = env_.check(FaultOp::Append, path())) return fail(*e);
    return inner_->append(data);
  }
  Status sync() override {
    if (auto e = env_.check(FaultOp::Sync, path())) return fail(*e);
    return inner_->sync();
  }
  Status close() override {
    // The descriptor is released even when the close is made to fail.
    auto injected = env_.check(FaultOp::Close, path());
    auto closed = inner_->close();
    if (injected) return fail(*injected);
    return closed;
  }

 private:
  FaultEnv& env_;
  std::unique_ptr<WritableFile> inner_;
};

// Takes the base's Result by value so the open file can be moved out; a genuine open error is
// passed on unchanged and isn't counted as a failure.
template <class T>
Result<std::unique_ptr<WritableFile>> wrapFile(FaultEnv& env, T opened) {
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<FaultFile>(env, std::move(*opened));
}

}  // namespace

// Returns from the calling method, so a failed operation never touches the base. It must come
// first in the method, and works only in FaultEnv members because it calls check unqualified.
#define KORVANE_INJECT(op, path) \
  if (auto injected = check(op, path)) return fail(*injected)

FaultEnv::FaultEnv() : FaultEnv(platform::defaultEnv()) {}
FaultEnv::FaultEnv(platform::Env& base) : base_(base) {}

// Restarts the matching count, so afterCalls is measured from this arming; calls and failures keep
// their totals. Arming an op again replaces its fault.
void FaultEnv::arm(FaultOp op, Fault fault) {
  std::lock_guard lock(mu_);
  auto& s = slots_[static_cast<size_t>(op)];
  s.fault = std::move(fault);
  s.matching = 0;
}

// Leaves the counters readable after the fault is gone.
void FaultEnv::disarm(FaultOp op) {
  std::lock_guard lock(mu_);
  slots_[static_cast<size_t>(op)].fault.reset();
}

void FaultEnv::disarmAll() {
  std::lock_guard lock(mu_);
  for (auto& s : slots_) s.fault.reset();
}

int FaultEnv::calls(FaultOp op) const {
  std::lock_guard lock(mu_);
  return slots_[static_cast<size_t>(op)].calls;
}

int FaultEnv::failures(FaultOp op) const {
  std::lock_guard lock(mu_);
  return slots_[static_cast<size_t>(op)].failures;
}

// Decides and counts under one lock, so concurrent matching calls get distinct positions n. With
// afterCalls 2 and times 1, matching calls n = 0 and 1 pass, n = 2 fails, and n = 3 passes because
// 3 >= 2 + 1. With times 0 nothing fails.
std::optional<Error> FaultEnv::check(FaultOp op, const std::string& path) {
  std::lock_guard lock(mu_);
  auto& s = slots_[static_cast<size_t>(op)];
  ++s.calls;
  if (!s.fault) return std::nullopt;
  const Fault& f = *s.fault;
  if (!f.pathContains.empty() && path.find(f.pathContains) == std::string::npos)
    return std::nullopt;
  // Counted after the path filter, so calls on other paths don't use up afterCalls or times.
  int n = s.matching++;
  if (n < f.afterCalls) return std::nullopt;
  if (f.times >= 0 && n >= f.afterCalls + f.times) return std::nullopt;
  ++s.failures;
  return Error::sys(f.error, std::string(opName(op)) + " " + path);
}

Result<std::unique_ptr<WritableFile>> FaultEnv::createExclusive(const std::string& path,
                                                                uint32_t mode) {
  KORVANE_INJECT(FaultOp::CreateExclusive, path);
  return wrapFile(*this, base_.createExclusive(path, mode));
}

Result<std::unique_ptr<WritableFile>> FaultEnv::openAppend(const std::string& path, uint32_t mode,
                                                           bool noFollow) {
  KORVANE_INJECT(FaultOp::OpenAppend, path);
  return wrapFile(*this, base_.openAppend(path, mode, noFollow));
}

Result<std::string> FaultEnv::readFile(const std::string& path, size_t cap) {
  KORVANE_INJECT(FaultOp::ReadFile, path);
  return base_.readFile(path, cap);
}

// Has a slot apart from ReadFile, so a fault on one leaves the other working, though both messages
// say "read".
Result<std::string> FaultEnv::readFileHead(const std::string& path, size_t n) {
  KORVANE_INJECT(FaultOp::ReadFileHead, path);
  return base_.readFileHead(path, n);
}

Result<std::pair<platform::FileInfo, std::string>> FaultEnv::readRegularNoFollow(
    const std::string& path, size_t cap) {
  KORVANE_INJECT(FaultOp::ReadRegularNoFollow, path);
  return base_.readRegularNoFollow(path, cap);
}

// The OpenFile is returned unwrapped: a fault can stop the opening, but what is read through the
// handle isn't counted here.
Result<platform::OpenFile> FaultEnv::openRegularNoFollow(const std::string& path) {
  KORVANE_INJECT(FaultOp::OpenRegularNoFollow, path);
  return base_.openRegularNoFollow(path);
}

Result<platform::FileInfo> FaultEnv::stat(const std::string& path) {
  KORVANE_INJECT(FaultOp::Stat, path);
  return base_.stat(path);
}

Result<platform::FileInfo> FaultEnv::lstat(const std::string& path) {
  KORVANE_INJECT(FaultOp::Lstat, path);
  return base_.lstat(path);
}

Status FaultEnv::rename(const std::string& from, const std::string& to) {
  // Both names are joined into one text, so pathContains can pick a rename by its source or its
  // target.
  KORVANE_INJECT(FaultOp::Rename, from + " " + to);
  return base_.rename(from, to);
}

Status FaultEnv::removeFile(const std::string& path) {
  KORVANE_INJECT(FaultOp::RemoveFile, path);
  return base_.removeFile(path);
}

Status FaultEnv::removeDir(const std::string& path) {
  KORVANE_INJECT(FaultOp::RemoveDir, path);
  return base_.removeDir(path);
}

Status FaultEnv::createDir(const std::string& path, uint32_t mode) {
  KORVANE_INJECT(FaultOp::CreateDir, path);
  return base_.createDir(path, mode);
}

Status FaultEnv::createDirs(const std::string& path, uint32_t mode) {
  KORVANE_INJECT(FaultOp::CreateDirs, path);
  return base_.createDirs(path, mode);
}

Status FaultEnv::chmod(const std::string& path, uint32_t mode) {
  KORVANE_INJECT(FaultOp::Chmod, path);
  return base_.chmod(path, mode);
}

Status FaultEnv::chmodDirNoFollow(const std::string& path, uint32_t mode) {
  KORVANE_INJECT(FaultOp::ChmodDirNoFollow, path);
  return base_.chmodDirNoFollow(path, mode);
}

Result<std::vector<std::string>> FaultEnv::listDir(const std::string& path) {
  KORVANE_INJECT(FaultOp::ListDir, path);
  return base_.listDir(path);
}

Status FaultEnv::syncDir(const std::string& path) {
  KORVANE_INJECT(FaultOp::SyncDir, path);
  return base_.syncDir(path);
}

Result<platform::SecurityInfo> FaultEnv::getFileSecurity(const std::string& path) {
  KORVANE_INJECT(FaultOp::GetFileSecurity, path);
  return base_.getFileSecurity(path);
}

Result<platform::SecurityInfo> FaultEnv::getOpenFileSecurity(const platform::OpenFile& file,
                                                             const std::string& path) {
  KORVANE_INJECT(FaultOp::GetFileSecurity, path);
  return base_.getOpenFileSecurity(file, path);
}

Status FaultEnv::setFileDacl(const std::string& path, const platform::Dacl& dacl,
                             bool isProtected) {
  KORVANE_INJECT(FaultOp::SetFileDacl, path);
  return base_.setFileDacl(path, dacl, isProtected);
}

Status FaultEnv::setFileOwner(const std::string& path, const std::string& ownerSid,
                              const std::string& groupSid) {
  KORVANE_INJECT(FaultOp::SetFileOwner, path);
  return base_.setFileOwner(path, ownerSid, groupSid);
}

Result<std::string> FaultEnv::currentUserSid() {
  KORVANE_INJECT(FaultOp::CurrentUserSid, "");
  return base_.currentUserSid();
}

#undef KORVANE_INJECT

}  // namespace korvane::testing
