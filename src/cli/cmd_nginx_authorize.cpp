/*
 * Passes one scanned binding ID and up to four overrides to the authorisation call, then reports
 * the binding it returns.
 */
#include <fmt/format.h>

#include "cli/command_tree.h"
#include "nginx/deploy/authorize.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

// Overrides that must agree with the scanned instance; empty uses its value.
struct AuthorizeOptions {
  // The parser insists on bindingId alone; an option left out keeps its string empty.
  std::string bindingId, binary, config, prefix, verifyAddress;
};

Status authorize(const AuthorizeOptions& o) {
  auto b = nginx::AuthorizeNginxBinding(o.bindingId, o.binary, o.config, o.prefix,
                                        o.verifyAddress);
  if (!b) return fail(b.error());
  // Domain and ID come from the returned binding, as the options hold no domain at all.
  util::printOut(fmt::format(
      "已授权 {}（绑定 {}）。使用扫描到的证书与私钥路径，配置未被修改。启动 daemon "
      "后可在网站选择此绑定。\n",
      b->Domain, b->ID));
  return {};
}

}  // namespace

void addNginxAuthorizeCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "nginx-authorize",
       .shortHelp = "按扫描 ID 授权已有 HTTPS 站点，自动使用已识别的证书路径"});
  // CLI11 keeps references to these strings until parsing, and the action holds a copy of the
  // pointer, so the struct lives as long as the action does.
  auto o = std::make_shared<AuthorizeOptions>();
  CLI::App& app = *cmd.app;
  app.add_option("--binding-id", o->bindingId, "nginx-scan 返回的精确 bindingId")->required();
  app.add_option("--nginx-binary", o->binary, "可选：核对 Nginx 二进制路径，默认使用扫描实例");
  app.add_option("--nginx-config", o->config, "可选：核对实例主配置路径，默认使用扫描实例");
  app.add_option("--nginx-prefix", o->prefix, "可选：核对实例前缀，默认使用扫描实例");
  app.add_option("--verify-address", o->verifyAddress,
                 "可选：此实例的本机 TLS 核验地址，默认使用扫描值");
  cmd.action = [o] { return authorize(*o); };
}

}  // namespace korvane::cli
