/*
 * Looks up the backups for a domain and an optional binding ID and prints them as indented JSON.
 */
#include "cli/cmd_nginx_backups.h"

#include "cli/cmd_nginx_scan.h"
#include "nginx/deploy/rollback.h"

namespace korvane::cli {
namespace {

struct BackupsOptions {
  std::string domain, bindingId;
};

Status listBackups(const BackupsOptions& o) {
  auto backups = nginx::ListNginxBackups(o.domain, o.bindingId);
  if (!backups) return fail(backups.error());
  // Created as an array on purpose: with no backups it prints "[]", where a default-constructed
  // value would print null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& b : *backups) out.push_back(nginx::toJson(b));
  writeJSON(out);
  return {};
}

}  // namespace

void addNginxBackupsCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-backups", .shortHelp = "列出当前绑定保留的备份（自动保留最近 10 次）"});
  auto o = std::make_shared<BackupsOptions>();
  CLI::App& app = *cmd.app;
  // Required, unlike --binding-id, which reaches the lookup as an empty string when left out.
  app.add_option("--domain", o->domain, "站点域名")->required();
  app.add_option("--binding-id", o->bindingId, "多实例时必填");
  cmd.action = [o] { return listBackups(*o); };
}

}  // namespace korvane::cli
