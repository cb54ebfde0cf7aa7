/*
 * Restores one named backup of a site's binding after explicit consent, and reports success when
 * the restore call has returned without error.
 */
#include "cli/cmd_nginx_rollback.h"

#include "nginx/deploy/rollback.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

struct RollbackOptions {
  std::string domain, bindingId, backup;
  bool accept = false;
};

Status rollback(const RollbackOptions& o) {
  // Comes before the restore call, so leaving out --accept touches no configuration and points the
  // operator to the listing command.
  if (!o.accept) return fail("请用 nginx-backups 检查备份后传 --accept");
  if (auto st = nginx::RollbackNginx(o.domain, o.bindingId, o.backup); !st) return st;
  util::printOut("指定备份已恢复并核验。如恢复到 HTTP 站点，须重新预览并授权才可再次部署。\n");
  return {};
}

}  // namespace

void addNginxRollbackCommand(CommandTree& tree) {
  Command& cmd = addCommand(tree, tree.root,
                            {.name = "nginx-rollback",
                             .shortHelp = "恢复指定本机备份并重新核验 Nginx（拒绝覆盖后续修改）"});
  auto o = std::make_shared<RollbackOptions>();
  CLI::App& app = *cmd.app;
  app.add_option("--domain", o->domain, "站点域名")->required();
  // Optional for the parser; when omitted, the restore call receives an empty binding ID.
  app.add_option("--binding-id", o->bindingId, "多实例时必填");
  app.add_option("--backup", o->backup, "nginx-backups 返回的备份 ID")->required();
  app.add_flag("--accept", o->accept, "确认在本机恢复此备份");
  cmd.action = [o] { return rollback(*o); };
}

}  // namespace korvane::cli
