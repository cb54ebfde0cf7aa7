#include "certlist/reload_owed.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "certlist/reload.h"
#include "db/data_dir.h"
#include "platform/cancel.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "tx/journal_file.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/json_time.h"
#include "util/local_time.h"
#include "util/output.h"

namespace korvane::certlist {
namespace {

// The file holds two times; anything larger was not written by us.
constexpr size_t kMaxOwedBytes = 4096;
// The lock file holds the mark of the latest reload start.
constexpr size_t kMaxMarkBytes = 64;
// A hold is a note and a few renames: a longer one is a process stuck in it.
constexpr std::chrono::seconds kLockWait{10};

struct OwedPaths {
  std::string owed, lock;
};

Result<OwedPaths> owedPaths() {
  auto dir = db::dataDirectory();
  if (!dir) return fail(std::move(dir.error()));
  return OwedPaths{platform::joinPath(*dir, kReloadOwedFile),
                   platform::joinPath(*dir, kReloadOwedLockFile)};
}

Result<platform::FileLock> lockDebt(const OwedPaths& paths) {
  return platform::FileLock::acquire(paths.lock, kLockWait);
}

// The recorded debt: "since" the first files it covers, "last" its latest
// note (a file without "last" was written by one note).
struct Recorded {
  platform::TimePoint since;
  platform::TimePoint last;
};

Result<platform::TimePoint> timeAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fail(fmt::format("no \"{}\" time", key));
  return util::parseTimeJSON(it->get<std::string>());
}

Result<Recorded> recordedOf(const std::string& text) {
  if (auto deep = util::checkJsonNesting(text); !deep) return fail(std::move(deep.error()));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON");
  auto since = timeAt(j, "since");
  if (!since) return fail(std::move(since.error()));
  if (!j.contains("last")) return Recorded{*since, *since};
  auto last = timeAt(j, "last");
  if (!last) return fail(std::move(last.error()));
  return Recorded{*since, *last};
}

// NotFound when no debt is recorded.
Result<Recorded> readRecorded(const std::string& path) {
  auto text = tx::readJournalFile(path, kMaxOwedBytes);
  if (!text) return fail(std::move(text.error()));
  return recordedOf(*text);
}

// What a reload's clear compares: empty when there is no debt.
std::string stateOf(const std::string& path) {
  auto recorded = readRecorded(path);
  if (!recorded) return platform::isNotFound(recorded.error()) ? "" : "unreadable";
  return util::formatTimeJSON(recorded->since) + " " + util::formatTimeJSON(recorded->last);
}

// Each reload start leaves its own mark in the lock file.
std::string nextMark() {
  static std::atomic<uint64_t> starts{0};
  return fmt::format("{} {} {}", ::getpid(), platform::steadyNow().time_since_epoch().count(),
                     ++starts);
}

// This process's latest note, and what it stands on: no reload has started
// since (the same mark) and the file is still the one written. Never
// destroyed: a thread still writing during exit may reach it.
struct LastNote {
  std::string path, mark;
  platform::FileInfo file;
};
std::mutex& lastNoteMutex = *new std::mutex;
std::optional<LastNote>& lastNote = *new std::optional<LastNote>;

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

bool noteStands(const OwedPaths& paths, const std::string& mark) {
  if (!lastNote || lastNote->path != paths.owed || lastNote->mark != mark) return false;
  auto info = platform::env().lstat(paths.owed);
  return info && sameFile(*info, lastNote->file);
}

// The debt is as old as its first files; an unreadable record starts again.
// Every note reads later than the one before, even under a clock set back,
// so a reload's clear sees that it changed.
Status writeNote(const OwedPaths& paths, const std::string& mark) {
  platform::TimePoint now = platform::now();
  auto recorded = readRecorded(paths.owed);
  const platform::TimePoint since = recorded ? recorded->since : now;
  if (recorded && now <= recorded->last)
    now = recorded->last + platform::TimePoint::duration(1);
  if (auto s = util::writeLocalJSON(paths.owed,
                                    nlohmann::ordered_json{{"since", util::formatTimeJSON(since)},
                                                           {"last", util::formatTimeJSON(now)}});
      !s)
    return s;
  auto info = platform::env().lstat(paths.owed);
  if (info)
    lastNote = LastNote{paths.owed, mark, *info};
  else
    lastNote.reset();
  return {};
}

Error notNoted(Error cause) {
  return Error::typed(OwedNotNoted{}, "记录待执行的重载失败", std::move(cause));
}

std::string owedLine(const OwedReload& owed) {
  const char* what = "证书文件写入后尚未重载成功，现在执行重载命令\n";
  if (!owed.since) return what;
  return fmt::format("自 {} 起{}", util::formatLocal(*owed.since, "%Y-%m-%d %H:%M:%S"), what);
}

}  // namespace

Status moveOwingReload(const std::function<Status()>& moves) {
  if (platform::threadStop().cancelled())
    return fail(Error::typed(OwedNotNoted{}, "", Error::typed(platform::Stopped{}, "已收到停止信号")));
  auto paths = owedPaths();
  if (!paths) return fail(notNoted(std::move(paths.error())));
  auto lock = lockDebt(*paths);
  if (!lock) return fail(notNoted(std::move(lock.error())));
  auto mark = lock->read(kMaxMarkBytes);
  if (!mark) return fail(notNoted(std::move(mark.error())));
  {
    std::lock_guard held(lastNoteMutex);
    if (!noteStands(*paths, *mark))
      if (auto s = writeNote(*paths, *mark); !s) return fail(notNoted(std::move(s.error())));
  }
  return moves();
}

std::optional<OwedReload> owedReload() {
  auto paths = owedPaths();
  if (!paths) return std::nullopt;  // no store either: nothing was written through it
  auto recorded = readRecorded(paths->owed);
  if (!recorded && platform::isNotFound(recorded.error())) return std::nullopt;
  if (!recorded) {
    util::printOut(
        fmt::format("待执行的重载记录 {} 无法读取: {}\n", paths->owed, recorded.error().text()));
    return OwedReload{};
  }
  return OwedReload{recorded->since};
}

ReloadStart ReloadStart::now() {
  ReloadStart start;
  auto paths = owedPaths();
  if (!paths) return start;
  auto lock = lockDebt(*paths);
  // Without the mark a writer would not know to note again.
  if (!lock || !lock->write(nextMark())) return start;
  start.seen_ = stateOf(paths->owed);
  return start;
}

void clearReloadOwed(const ReloadStart& start) {
  if (!start.seen_) return;
  auto paths = owedPaths();
  if (!paths) return;
  auto lock = lockDebt(*paths);
  if (!lock) return;  // kept: the next renewal pays it
  const std::string now = stateOf(paths->owed);
  // Noted after the reload started: files it may not have read.
  if (now.empty() || now != *start.seen_) return;
  if (auto st = platform::env().removeFile(paths->owed); !st && !platform::isNotFound(st.error()))
    util::printOut(fmt::format("清除待执行的重载记录失败: {}\n", st.error().text()));
}

OwedReloadScope::OwedReloadScope() : runsBefore_(reloadRunsOnThisThread()) {}

Status OwedReloadScope::settle(Status renewal) {
  if (reloadRunsOnThisThread() != runsBefore_) return renewal;
  auto owed = owedReload();
  if (!owed) return renewal;
  util::printOut(owedLine(*owed));
  paid_ = true;
  Status reloaded = executeRestartCmd();
  if (reloaded) return renewal;
  if (renewal) return reloaded;
  return fail(Error::join({std::move(renewal.error()), std::move(reloaded.error())}));
}

}  // namespace korvane::certlist
