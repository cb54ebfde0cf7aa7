#include <memory>

#include "agent/service_bindings.h"
#include "cli/cmd_pem_register.h"
#include "cli/recover_outcome.h"

namespace korvane::cli {
namespace {

// A service's recovery claims no configuration check; a binding it created
// and removed again, or a journal without fingerprint, leaves TLS unchecked.
std::string finishedText(const agent::Recovered& done) {
  if (done.tlsVerified) return "本机服务事务已恢复并验证 TLS。\n";
  return "本机服务事务已恢复；未验证 TLS（没有需要核验的证书）。\n";
}

}  // namespace

void addServiceRecoverCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "service-recover", .shortHelp = "停止旧 Agent 后恢复 IIS / PEM 未完成事务"});
  struct Options {
    std::string domain, bindingId;
  };
  auto o = std::make_shared<Options>();
  cmd.app->add_option("--domain", o->domain, "服务域名")->required();
  cmd.app->add_option("--binding-id", o->bindingId, "准确服务 bindingId")->required();
  cmd.action = [o]() -> Status {
    return settleRecovery(agent::RecoverService(o->domain, o->bindingId), finishedText);
  };
}

}  // namespace korvane::cli
