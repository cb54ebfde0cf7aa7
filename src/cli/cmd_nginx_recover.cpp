#include "cli/cmd_nginx_recover.h"

#include "cli/recover_outcome.h"
#include "nginx/deploy/recovery.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

Status recover(const nginx::NginxSettings& s) {
  auto done = settleRecovery(nginx::RecoverNginx(s));
  if (!done) return fail(done.error());
  if (*done == Recovery::Recovered) util::printOut("事务恢复已完成；Nginx 配置与 TLS 已核验。\n");
  return {};
}

}  // namespace

void addNginxRecoverCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-recover", .shortHelp = "从持久事务日志恢复崩溃前的配置（须先停止旧 Agent）"});
  auto s = std::make_shared<nginx::NginxSettings>(
      nginx::NginxSettings{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", "127.0.0.1:443"});
  CLI::App& app = *cmd.app;
  app.add_option("--nginx-binary", s->Binary, "Nginx 可执行文件绝对路径")->capture_default_str();
  app.add_option("--nginx-config", s->Config, "实例主配置绝对路径")->capture_default_str();
  app.add_option("--nginx-prefix", s->Prefix, "实例工作前缀（相对 include / PEM 路径时必填）");
  app.add_option("--verify-address", s->VerifyAddress, "此实例的本机 TLS 地址")
      ->capture_default_str();
  cmd.action = [s] { return recover(*s); };
}

}  // namespace korvane::cli
