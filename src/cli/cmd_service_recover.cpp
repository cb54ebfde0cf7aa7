#include <memory>

#include "agent/service_bindings.h"
#include "cli/cmd_pem_register.h"
#include "cli/recover_outcome.h"
#include "util/output.h"

namespace korvane::cli {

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
    auto done = settleRecovery(agent::RecoverService(o->domain, o->bindingId));
    if (!done) return fail(done.error());
    if (*done == Recovery::Recovered) util::printOut("本机服务事务已恢复并验证 TLS。\n");
    return {};
  };
}

}  // namespace korvane::cli
