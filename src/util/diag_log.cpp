#include "util/diag_log.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/system.h"
#include "util/local_time.h"
#include "util/log_rotation.h"
#include "util/logger.h"
#include "util/output.h"

namespace korvane::util {
namespace {

// Never destroyed: a thread still logging during exit may reach it.
std::mutex& diagLock() {
  static auto& mu = *new std::mutex;
  return mu;
}

std::string timestamp() {
  const LocalTime lt = localTime(platform::now());
  const std::tm& tm = lt.tm;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, lt.micros / 1000);
}

// Missing directories above a log's own directory are made private: the
// first of them is usually ~/.korvane, which also keeps the local store's
// private keys.
bool makeLogDir(platform::Env& env, const std::string& dir) {
  return env.createDirs(platform::dirName(dir), 0700) && env.createDirs(dir, 0755);
}

// The crash log sits in a directory every user may write to, so no file is
// opened through a link, FIFO or file someone planted there.
void appendEntry(const std::string& path, std::string_view entry) {
  auto& env = platform::env();
  std::lock_guard lock(diagLock());
  if (!makeLogDir(env, platform::dirName(path))) return;
  if (!makeRoomFor(env, path, entry.size())) return;
  auto file = env.openAppend(path, 0644, /*noFollow=*/true);
  if (!file) return;
  (void)(*file)->append(entry);
  (void)(*file)->sync();
  (void)(*file)->close();
}

// What a full log met: each said once per log and process, so a lasting
// obstacle does not flood the console, and a later one of the other kind is
// still told.
enum class Full { StartsAfresh, Kept };

void sayOnce(const std::string& path, Full kind, const std::string& text) {
  // Never destroyed: a thread still logging during exit may reach it.
  static auto& mu = *new std::mutex;
  static auto& said = *new std::set<std::pair<std::string, Full>>;
  {
    std::lock_guard lock(mu);
    if (!said.insert({path, kind}).second) return;
  }
  printErr(text);
}

}  // namespace

bool makeRoomFor(platform::Env& env, const std::string& path, size_t adding) {
  auto info = env.lstat(path);
  if (!info) return platform::isNotFound(info.error());
  // Not ours to move (a planted link or another account's file): the open
  // that follows refuses it anyway.
  if (info->type != platform::FileType::Regular || info->uid != ::geteuid()) return true;
  if (info->size + adding <= kLogFileCap) return true;
  auto moved = env.rename(path, rotatedLogName(path));
  if (moved) return true;
  // Something planted at the earlier generation's name must not stop the
  // log: it starts afresh, still within the cap.
  auto removed = env.removeFile(path);
  if (removed) {
    sayOnce(path, Full::StartsAfresh,
            fmt::format("log {} starts afresh: {}\n", path, moved.error().text()));
    return true;
  }
  sayOnce(path, Full::Kept,
          fmt::format("log {} is full and kept as it is, its new entries left out: cannot move "
                      "it aside ({}) nor remove it ({})\n",
                      path, moved.error().text(), removed.error().text()));
  return false;
}

std::string rotatedLogName(const std::string& path) { return path + ".1"; }

platform::Hook<std::vector<std::string>()> diagLogTargets([] { return diagLogPaths(); });

std::vector<std::string> diagLogPaths() {
  std::vector<std::string> paths;
  if (auto exe = platform::executablePath())
    paths.push_back(platform::joinPath(platform::dirName(*exe), "diag.log"));
  if (auto home = platform::homeDir(); home && !home->empty())
    paths.push_back(platform::joinPath(
        platform::joinPath(platform::joinPath(*home, ".korvane"), "logs"), "agent.log"));
  if (auto tmp = platform::tempDir(); !tmp.empty())
    paths.push_back(platform::joinPath(tmp, "korvane-crash.log"));
  return paths;
}

void diagLogLine(std::string_view message) {
  std::string entry = fmt::format("[{}] {}\n", timestamp(), message);
  for (const auto& path : diagLogTargets()) appendEntry(path, entry);
}

void DiagLogPanic(std::string_view tag, std::string_view value) {
  DiagLog("{} panic: {}\n{}", tag, value, currentStack());
}

void SaveLog(std::string_view message, const std::string& path, std::string_view prefix) {
  (void)makeRoomFor(platform::env(), path, message.size());
  auto file = platform::env().openAppend(path, 0644, /*noFollow=*/false);
  if (!file) {
    printOut(fmt::format("open log file failed, err: {}\n", file.error().text()));
    return;
  }
  auto& log = logger();
  log.setWriter(fileWriter(std::move(*file)));
  log.setFlags(Logger::kDate | Logger::kTime | Logger::kMicroseconds | Logger::kSourceLine);
  log.print(message);
  log.setPrefix(std::string(prefix));
}

}  // namespace korvane::util
