/*
 * Judges the stored reload command by whether it names a path and whether an nginx executable is
 * detected. One function may replace the command and reports what it did in the offer; the other
 * only returns a text to show.
 */
#include "certlist/reload_offer.h"

#include <fmt/format.h>

#include "agent/ops/nginx.h"
#include "certlist/reload.h"
#include "config/store.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvane::certlist {
namespace {

std::string storedCommand() {
  auto cmd = config::GetConfig("", "restart_cmd");
  // A failed read looks the same as an empty setting.
  return cmd ? util::trimSpace(*cmd) : std::string();
}

}  // namespace

bool isRelativeCommand(const std::string& cmd) {
  return cmd.find_first_of(":/\\") == std::string::npos;
}

agent::ReloadOffer MaybeAutoSetReloadCommand() {
  agent::ReloadOffer offer;
  offer.nginxFound = agent::nginxOps().detectNginxExecutableFunc();
  if (offer.nginxFound.empty()) return offer;
  std::string cmd = storedCommand();
  // A command that depends on the search path fails in a scheduled run,
  // which has none to speak of; one naming a path is the operator's choice.
  if (!cmd.empty() && cmd != kDefaultRestartCmd && !isRelativeCommand(cmd)) return offer;
  // Quoted because the detected path may contain blanks.
  std::string replaced = fmt::format("\"{}\" -s reload", offer.nginxFound);
  // When storing fails, the offer still names the binary but changed stays false.
  if (!config::SetConfig("", "restart_cmd", replaced)) return offer;
  offer.newCmd = std::move(replaced);
  offer.changed = true;
  return offer;
}

std::string NginxReloadPreflight() {
  std::string cmd = storedCommand();
  if (cmd.empty())
    return "当前未配置「默认重载命令」。证书会写盘但 reload 不会执行。\n\n"
           "建议: 先点「Nginx 自动发现」让 agent 自动定位 nginx.exe,或去「设置」面板手动配置。";
  // Detection runs only for a relative command; one that names a path returns at once.
  if (!isRelativeCommand(cmd) || !agent::nginxOps().detectNginxExecutableFunc().empty()) return "";
  return fmt::format(
      "当前重载命令是 {}（相对路径），且未在常见位置发现 nginx.exe。\n"
      "reload 步骤大概率会失败（PATH 里找不到 nginx）。\n\n"
      "建议: 先点「Nginx 自动发现」让 agent 自动检测并设置绝对路径，或在「设置」里手动填写。",
      util::quoteText(cmd));
}

}  // namespace korvane::certlist
