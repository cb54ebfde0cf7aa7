/*
 * Asks for a preview of the HTTPS change to one scanned binding, prints its diff, and ends with
 * the approval command to copy. The plan ID in that command is the link to the approving step,
 * which takes nothing else but --accept.
 */
#include "cli/cmd_nginx_plan.h"

#include <fmt/format.h>

#include "nginx/plan/plan.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

// Overrides that must agree with the scanned instance; empty uses its value.
struct PlanOptions {
  nginx::NginxSettings overrides;
  std::string bindingId, certDir;
};

Status plan(const PlanOptions& o) {
  auto preview = nginx::PreviewNginxHTTP(o.overrides, o.bindingId, o.certDir);
  if (!preview) return fail(preview.error());
  // A preview can hold a value and still carry a write error. Checking it before printing keeps
  // the operator from being given an ID for a plan whose write failed.
  if (preview->writeError) return fail(*preview->writeError);
  const std::string& id = preview->plan.ID;
  util::printOut(nginx::Diff(preview->plan) + "\n");
  // The ID is passed twice, once to show it and once inside the command line to run.
  util::printOut(fmt::format(
      "\n计划 ID: {}\n仅添加 HTTPS，原 HTTP 路由保持可用。确认上述差异后在本机运行：\n"
      "korvane nginx-approve --plan {} --accept\n",
      id, id));
  return {};
}

}  // namespace

void addNginxPlanCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-plan", .shortHelp = "预览 HTTP 站点启用 HTTPS 的准确配置差异"});
  auto o = std::make_shared<PlanOptions>();
  CLI::App& app = *cmd.app;
  app.add_option("--nginx-binary", o->overrides.Binary,
                 "可选：核对 Nginx 二进制路径，默认使用扫描实例");
  app.add_option("--nginx-config", o->overrides.Config,
                 "可选：核对实例主配置路径，默认使用扫描实例");
  app.add_option("--nginx-prefix", o->overrides.Prefix, "可选：核对实例前缀，默认使用扫描实例");
  app.add_option("--verify-address", o->overrides.VerifyAddress,
                 "可选：此实例的本机 TLS 核验地址，默认使用扫描值");
  app.add_option("--binding-id", o->bindingId, "nginx-scan 返回的 bindingId")->required();
  app.add_option("--cert-dir", o->certDir, "此站点独立的证书目录绝对路径")->required();
  cmd.action = [o] { return plan(*o); };
}

}  // namespace korvane::cli
