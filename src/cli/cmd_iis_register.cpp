/*
 * Registers "iis-register", which collects one binding from the options and hands it to
 * iis::RegisterIIS; the confirmation is printed only on success.
 */
#include "cli/cmd_iis_register.h"

#include <memory>

#include "agent/service_bindings.h"
#include "iis/binding.h"
#include "util/output.h"

namespace korvane::cli {

void addIISRegisterCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root, {.name = "iis-register", .shortHelp = "本机授权一个 Windows IIS 已有 HTTPS/SNI 绑定"});
  auto b = std::make_shared<agent::ServiceBinding>();
  // The defaults must be set before the options are added, because capture_default_str copies the
  // current value into the help text. Options left out on the command line keep them.
  b->IISIP = "*";
  b->IISPort = 443;
  b->VerifyAddress = "127.0.0.1:443";
  CLI::App& app = *cmd.app;
  app.add_option("--domain", b->Domain, "HTTPS 绑定的准确主机名")->required();
  app.add_option("--site", b->IISSite, "IIS 中的准确站点名称")->required();
  app.add_option("--ip", b->IISIP, "已有 IIS 绑定 IP")->capture_default_str();
  app.add_option("--port", b->IISPort, "已有 IIS HTTPS 端口")->capture_default_str();
  app.add_option("--verify-address", b->VerifyAddress, "本机 TLS 核验地址")->capture_default_str();
  cmd.action = [b]() -> Status {
    if (auto st = iis::RegisterIIS(*b); !st) return st;
    util::printOut("IIS 精确绑定已授权。证书会转换为加密 PFX，更换此绑定后核验本机 TLS；失败恢复旧绑定，不重启其他网站。\n");
    return {};
  };
}

}  // namespace korvane::cli
