#include "certlist/reload_owed.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "certlist/reload.h"
#include "db/data_dir.h"
#include "platform/env.h"
#include "tx/journal_file.h"
#include "util/files.h"
#include "util/json_depth.h"
#include "util/json_time.h"
#include "util/local_time.h"
#include "util/output.h"

namespace korvane::certlist {
namespace {

// The file holds one time; anything larger was not written by us.
constexpr size_t kMaxOwedBytes = 4096;

Result<std::string> owedPath() {
  auto dir = db::dataDirectory();
  if (!dir) return fail(std::move(dir.error()));
  return platform::joinPath(*dir, kReloadOwedFile);
}

// The recorded debt: "since" the first files it covers, "last" the latest
// (a file without "last" was written by one note).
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

std::string owedLine(const OwedReload& owed) {
  const char* what = "证书文件写入后尚未重载成功，现在执行重载命令\n";
  if (!owed.since) return what;
  return fmt::format("自 {} 起{}", util::formatLocal(*owed.since, "%Y-%m-%d %H:%M:%S"), what);
}

}  // namespace

Status noteReloadOwed() {
  auto path = owedPath();
  if (!path) return fail(std::move(path.error()));
  const platform::TimePoint now = platform::now();
  // The debt is as old as its first files; an unreadable record starts again.
  auto recorded = readRecorded(*path);
  const platform::TimePoint since = recorded ? recorded->since : now;
  return util::writeLocalJSON(*path, nlohmann::ordered_json{{"since", util::formatTimeJSON(since)},
                                                            {"last", util::formatTimeJSON(now)}});
}

std::optional<OwedReload> owedReload() {
  auto path = owedPath();
  if (!path) return std::nullopt;  // no store either: nothing was written through it
  auto recorded = readRecorded(*path);
  if (!recorded && platform::isNotFound(recorded.error())) return std::nullopt;
  if (!recorded) {
    util::printOut(fmt::format("待执行的重载记录 {} 无法读取: {}\n", *path, recorded.error().text()));
    return OwedReload{};
  }
  return OwedReload{recorded->since};
}

void clearReloadOwed(platform::TimePoint reloadStart) {
  auto path = owedPath();
  if (!path) return;
  auto recorded = readRecorded(*path);
  if (!recorded && platform::isNotFound(recorded.error())) return;
  // Files noted after the reload started may have landed after it read them.
  if (recorded && recorded->last > reloadStart) return;
  if (auto st = platform::env().removeFile(*path); !st && !platform::isNotFound(st.error()))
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
