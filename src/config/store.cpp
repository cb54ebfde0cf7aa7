#include "config/store.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "config/read_once.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "util/files.h"

namespace korvane::config {
namespace {

using platform::env;

constexpr size_t kMaxConfigBytes = 4 << 20;
constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0755;
// Made by a writer of credentials (the pfSense sections).
constexpr uint32_t kPrivateDirMode = 0700;
constexpr const char* kLoadFailed = "加载配置文件失败";

constexpr const char* kWriterLockFile = "config/conf.ini.lock";
// A rewrite takes milliseconds; a holder that keeps the lock longer is stuck.
constexpr std::chrono::milliseconds kWriterLockWait{10000};

// One writer at a time, so no read-change-write of another thread is lost.
std::mutex& writerMutex() {
  static std::mutex m;
  return m;
}

// A path under a regular file "config" does not exist either.
bool isMissing(const Error& e) {
  return platform::isNotFound(e) || platform::sysCode(e) == ENOTDIR;
}

// Other processes (a cron job, the window, a pfSense command) rewrite the
// same file: each read-change-write holds this lock across processes, and
// reads the file only once it has it. Without a "config" directory there is
// nothing to rewrite and no lock to take.
Result<std::optional<platform::FileLock>> lockWriters() {
  auto lock = platform::FileLock::acquire(kWriterLockFile, kWriterLockWait);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (isMissing(lock.error())) return std::nullopt;
  return fail(lock.error());
}

Status createConfigFile() {
  if (auto st = env().createDirs(kConfigDir, kDirMode); !st)
    return failWrap("创建配置目录失败", st.error());
  auto file = env().createExclusive(kConfigFile, kFileMode);
  if (!file) return failWrap("创建配置文件失败", file.error());
  auto st = (*file)->close();
  if (st) st = platform::restrictWithReaders(kConfigFile, {});
  if (!st) {
    // Gone again, so the next start retries instead of keeping a file
    // without its private access list.
    (void)env().removeFile(kConfigFile);
    return failWrap("创建配置文件失败", st.error());
  }
  return {};
}

Status rewrite(const IniDocument& doc) {
  auto text = doc.serialize();
  if (!text) return fail(text.error());
  if (auto st = util::replaceAtomic(kConfigFile, *text, kFileMode); !st) return st;
  return env().chmod(kConfigFile, kFileMode);
}

}  // namespace

Result<IniDocument> loadIniFile(const std::string& path) {
  auto text = env().readFile(path, kMaxConfigBytes);
  if (!text) return fail(text.error());
  return IniDocument::parse(*text);
}

Status InitConfig() {
  if (auto st = env().stat(kConfigFile); !st && isMissing(st.error()))
    if (auto created = createConfigFile(); !created) return created;
  if (auto doc = loadIniFile(kConfigFile); !doc) return failWrap(kLoadFailed, doc.error());
  return {};
}

Result<std::string> GetConfig(std::string_view section, std::string_view key) {
  auto doc = loadConfigOnce();
  if (!doc) return failWrap(kLoadFailed, doc.error());
  return doc->get(section, key);
}

Result<std::string> GetThirdConfig(std::string_view platform, std::string_view key) {
  return GetConfig("third." + std::string(platform), key);
}

Result<std::vector<Entry>> GetConfigs() {
  auto doc = loadConfigOnce();
  if (!doc) return failWrap(kLoadFailed, doc.error());
  std::vector<Entry> entries;
  for (const auto& s : doc->sections())
    for (const auto& k : s.keys)
      entries.push_back(Entry{s.name.empty() ? k.name : s.name + "." + k.name, k.value});
  return entries;
}

Status SetConfig(std::string_view section, std::string_view key, std::string_view value) {
  std::lock_guard lock(writerMutex());
  auto writers = lockWriters();
  if (!writers) return fail(writers.error());
  forgetConfigReading();
  auto doc = loadIniFile(kConfigFile);
  if (!doc) return failWrap(kLoadFailed, doc.error());
  doc->set(section, key, value);
  return rewrite(*doc);
}

Status UpdateConfig(const std::function<Status(IniDocument&)>& fn, MissingFile missing) {
  std::lock_guard lock(writerMutex());
  auto writers = lockWriters();
  if (!writers) return fail(writers.error());
  forgetConfigReading();
  auto doc = loadIniFile(kConfigFile);
  if (!doc && missing == MissingFile::StartEmpty && isMissing(doc.error())) {
    if (auto st = env().createDirs(kConfigDir, kPrivateDirMode); !st) return st;
    if (!*writers) {
      // The directory is new: lock it now and look again, another process
      // may have been first.
      auto relocked = lockWriters();
      if (!relocked) return fail(relocked.error());
      if (*relocked) writers->emplace(std::move(**relocked));
      doc = loadIniFile(kConfigFile);
    }
    if (!doc && isMissing(doc.error())) doc = IniDocument::parse("");
  }
  if (!doc) return fail(doc.error());
  if (auto st = fn(*doc); !st) return st;
  return rewrite(*doc);
}

}  // namespace korvane::config
