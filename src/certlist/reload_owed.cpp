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

Result<platform::TimePoint> sinceOf(const std::string& text) {
  if (auto deep = util::checkJsonNesting(text); !deep) return fail(std::move(deep.error()));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("invalid JSON");
  auto it = j.find("since");
  if (it == j.end() || !it->is_string()) return fail("no \"since\" time");
  return util::parseTimeJSON(it->get<std::string>());
}

std::string owedLine(const OwedReload& owed) {
  const char* what = "证书文件写入后尚未重载成功，现在执行重载命令\n";
  if (!owed.since) return what;
  return fmt::format("自 {} 起{}", util::formatLocal(*owed.since, "%Y-%m-%d %H:%M:%S"), what);
}

}  // namespace

void noteReloadOwed() {
  auto path = owedPath();
  Status noted = path ? Status{} : Status(fail(std::move(path.error())));
  // One recorded already keeps its time: the debt is as old as its first files.
  if (path && !platform::env().lstat(*path))
    noted = util::writeLocalJSON(
        *path, nlohmann::ordered_json{{"since", util::formatTimeJSON(platform::now())}});
  if (!noted) util::printOut(fmt::format("记录待执行的重载失败: {}\n", noted.error().text()));
}

std::optional<OwedReload> owedReload() {
  auto path = owedPath();
  if (!path) return std::nullopt;  // no store either: nothing was written through it
  auto text = tx::readJournalFile(*path, kMaxOwedBytes);
  if (!text && platform::isNotFound(text.error())) return std::nullopt;
  auto since = text ? sinceOf(*text) : Result<platform::TimePoint>(fail(std::move(text.error())));
  if (!since) {
    util::printOut(fmt::format("待执行的重载记录 {} 无法读取: {}\n", *path, since.error().text()));
    return OwedReload{};
  }
  return OwedReload{*since};
}

void clearReloadOwed() {
  auto path = owedPath();
  if (!path) return;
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
