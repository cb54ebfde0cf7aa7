/*
 * Runs recovery for the nginx instance given by the options and words the result by which checks
 * were really made.
 */
#include "cli/cmd_nginx_recover.h"

#include "cli/recover_outcome.h"
#include "nginx/deploy/recovery.h"

namespace korvane::cli {
namespace {

// A committed transaction is only confirmed over TLS; one put back is
// tested, and checked over TLS when its journal names the old certificate.
std::string finishedText(const agent::Recovered& done) {
  // The case with both flags goes first, so each single-flag text below can say that the other
  // check was not done. With configTested false and tlsVerified true, the third text is chosen.
  if (done.configTested && done.tlsVerified) return "事务恢复已完成；Nginx 配置与 TLS 已核验。\n";
  if (done.configTested)
    return "事务恢复已完成；Nginx 配置已核验，未核验 TLS（没有可核验的证书指纹）。\n";
  if (done.tlsVerified) return "事务恢复已完成；TLS 已核验，未重新核验 Nginx 配置（事务已提交）。\n";
  return "事务恢复已完成；未核验 Nginx 配置与 TLS（事务已提交，且没有可核验的证书指纹）。\n";
}

Status recover(const nginx::NginxSettings& s) {
  // The formatter is passed as a function, since its text depends on the recovery result.
  return settleRecovery(nginx::RecoverNginx(s), finishedText);
}

}  // namespace

void addNginxRecoverCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-recover", .shortHelp = "从持久事务日志恢复崩溃前的配置（须先停止旧 Agent）"});
  // Filled before the options are added, because capture_default_str copies the current values
  // into the help text.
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
