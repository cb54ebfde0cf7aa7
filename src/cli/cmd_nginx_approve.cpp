/*
 * Turns a previewed plan into a local authorisation, and refuses to act unless the operator passed
 * --accept.
 */
#include "cli/cmd_nginx_approve.h"

#include "nginx/plan/plan.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

struct ApproveOptions {
  std::string plan;
  bool accept = false;
};

Status approve(const ApproveOptions& o) {
  // Tested before the plan ID is used, so a run without the flag ends in an error with nothing
  // approved.
  if (!o.accept) return fail("先阅读 nginx-plan 的差异，再传 --accept 明确授权");
  if (auto st = nginx::ApproveNginxHTTP(o.plan); !st) return st;
  util::printOut(
      "计划已在本机授权。启动 daemon 后可在网站选择此绑定并申请证书；失败自动恢复原 HTTP 配置。\n");
  return {};
}

}  // namespace

void addNginxApproveCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-approve", .shortHelp = "在本机授权已预览的 HTTPS 计划；证书签发后才改配置"});
  // Shared with the action, because CLI11 fills these fields at parse time, after this function
  // has returned.
  auto o = std::make_shared<ApproveOptions>();
  CLI::App& app = *cmd.app;
  app.add_option("--plan", o->plan, "待授权计划 ID")->required();
  app.add_flag("--accept", o->accept, "授权准确的本地配置差异");
  cmd.action = [o] { return approve(*o); };
}

}  // namespace korvane::cli
