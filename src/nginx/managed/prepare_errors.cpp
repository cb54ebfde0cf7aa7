/*
 * Turns preparation failures into operator messages and keeps them per server block in the nginx
 * registry. A batch's results are first reduced to one message per block, and each message is then
 * written in its own registry update, where an empty one clears the entry. Old entries of all
 * blocks are dropped during these updates, not when the failures are read back.
 */
#include <chrono>
#include <map>
#include <string_view>

#include "agent/deploy_errors.h"
#include "nginx/managed/prepare.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/reports.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/logger.h"
#include "util/report_text.h"

namespace korvane::nginx {
namespace {

constexpr std::chrono::hours kPrepareErrorKept{1};

using agent::NginxDeployErrorKind;

const std::map<std::string_view, std::string_view>& reasonTexts() {
  static const std::map<std::string_view, std::string_view> texts = {
      {agent::reason::kNginxConfigFailed, "nginx -t 检查未通过，已恢复原配置"},
      {agent::reason::kReloadFailed, "nginx 重载失败，已恢复原配置"},
      {agent::reason::kDeployLocked,
       "另一个配置变更正在进行或上次变更未完成，请运行 nginx-recover"},
      {agent::reason::kRollbackFailed, "变更失败且自动恢复失败，请登录服务器检查"},
      {agent::reason::kWriteFailed, "写入配置文件失败"},
  };
  return texts;
}

// The level of the chain that carries the deployment error's reason, so that
// the error it wraps can be named without the reason prefix.
const Error* deployErrorLevel(const Error& e) {
  const auto* detail = e.find<NginxDeployErrorKind>();
  if (!detail) return nullptr;
  // The same detail object can be found from every level above it, so the pointer comparison walks
  // down until no cause holds it. For a wrapper around a deployment error around an I/O error,
  // this returns the middle level.
  for (const auto& cause : e.causes())
    if (cause.find<NginxDeployErrorKind>() == detail) return deployErrorLevel(cause);
  return &e;
}

}  // namespace

std::string prepareErrorMessage(const Error& e) {
  const Error* level = deployErrorLevel(e);
  if (!level) return util::truncateMessage(e.text());
  const auto& texts = reasonTexts();
  auto text = texts.find(level->find<NginxDeployErrorKind>()->Reason);
  std::string message(text == texts.end() ? "准备 HTTP 验证失败" : text->second);
  message += "：";
  // The first cause says what went wrong without repeating the reason; a level that wraps nothing
  // supplies its own message instead.
  message += level->causes().empty() ? level->message() : level->causes().front().text();
  return util::truncateMessage(message);
}

void setPrepareError(const std::string& blockId, const std::string& message) {
  if (blockId.empty()) return;
  // Stays false when the update fails before the callback runs. Such a failure is not logged here;
  // only one after the registry was read is.
  bool read = false;
  auto st = updateNginxRegistry([&](nginxRegistry& r) -> Status {
    read = true;
    const platform::TimePoint now = platform::now();
    // Runs before the new entry is stored and covers every block. The comparison is strict, so an
    // entry aged exactly one hour stays.
    std::erase_if(r.PrepareErrors,
                  [&](const auto& entry) { return now - entry.second.At > kPrepareErrorKept; });
    if (message.empty())
      r.PrepareErrors.erase(blockId);
    else
      // reportText also replaces bytes that are not UTF-8, which the JSON
      // writer would refuse, losing the whole registry write.
      r.PrepareErrors[blockId] = {util::reportText(message), now};
    return {};
  });
  if (!st && read) util::logLine("[prepare] cannot persist prepare state: {}", st.error().text());
}

void recordPrepareErrors(const std::vector<std::string>& ids, const prepareResults& results) {
  std::map<std::string, std::string> messages;
  for (const auto& id : ids) {
    auto r = results.find(id);
    if (r == results.end() || r->second.BlockID.empty()) continue;
    // The lookup creates an empty message even for a success, and that empty entry is what later
    // clears an old failure. If a block's ids give success, error A and error B, the message is A.
    std::string& message = messages[r->second.BlockID];
    if (r->second.Err && message.empty()) message = prepareErrorMessage(*r->second.Err);
  }
  for (const auto& [block, message] : messages) setPrepareError(block, message);
}

// Returns a copy, so the caller's map does not depend on the snapshot staying alive.
std::map<std::string, prepareFailure> storedPrepareErrors() {
  auto r = loadNginxRegistrySnapshot();
  return r ? (*r)->PrepareErrors : std::map<std::string, prepareFailure>{};
}

}  // namespace korvane::nginx
