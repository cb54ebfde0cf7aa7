/*
 * Authorises a site from paths the operator types in, with no scan ID involved. Domain,
 * certificate and key are required, while the instance settings start from defaults that the
 * options can replace.
 */
#include <fmt/format.h>

#include "cli/command_tree.h"
#include "nginx/deploy/authorize.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

struct RegisterOptions {
  std::string domain, cert, key;
  // These values must be in place before the options are added: capture_default_str shows whatever
  // the field holds at that moment.
  nginx::NginxSettings settings{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", "127.0.0.1:443"};
};

Status registerSite(const RegisterOptions& o) {
  // A failed registration returns its own error unchanged, and the success text is not printed.
  if (auto st = nginx::RegisterNginxSite(o.domain, o.cert, o.key, o.settings); !st) return st;
  util::printOut(fmt::format(
      "已授权 {}：校验证书 → 备份 → nginx -t → 平滑重载 → 本机 TLS 指纹验证；失败时恢复。\n",
      o.domain));
  return {};
}

}  // namespace

void addNginxRegisterCommand(CommandTree& tree) {
  Command& cmd = addCommand(tree, tree.root,
                            {.name = "nginx-register",
                             .shortHelp = "授权 Agent 安全更新一个已有 Nginx HTTPS 站点"});
  auto o = std::make_shared<RegisterOptions>();
  CLI::App& app = *cmd.app;
  app.add_option("--domain", o->domain, "已有 Nginx server_name")->required();
  app.add_option("--cert", o->cert, "已有 fullchain PEM 绝对路径（常规文件）")->required();
  app.add_option("--key", o->key, "已有私钥 PEM 绝对路径（常规文件）")->required();
  app.add_option("--nginx-binary", o->settings.Binary, "Nginx 可执行文件绝对路径")
      ->capture_default_str();
  app.add_option("--nginx-config", o->settings.Config, "当前实例主配置绝对路径")
      ->capture_default_str();
  // Starts empty, so no default is captured for the help text.
  app.add_option("--nginx-prefix", o->settings.Prefix, "当前实例运行前缀（可选）");
  app.add_option("--verify-address", o->settings.VerifyAddress, "当前实例本机 TLS 监听 IP:port")
      ->capture_default_str();
  cmd.action = [o] { return registerSite(*o); };
}

}  // namespace korvane::cli
