/*
 * Registers a PEM-based service together with the fixed programs that check and reload it. The
 * options write directly into a ServiceBinding, which the action hands to the registration call,
 * so there is no separate options struct to keep in step.
 */
#include "cli/cmd_pem_register.h"

#include <memory>

#include "agent/service_bindings.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

constexpr const char* kRegistered =
    "PEM 服务已授权；服务器只能唤醒此绑定，不能更换本机命令或路径。只有实际 TLS "
    "指纹匹配才报告成功。\n";

// One occurrence, one argument, taken verbatim: no comma splitting, and a
// value that looks like a flag ("-t") is still the value.
void addArgsOption(CLI::App& app, const std::string& name, std::vector<std::string>& out,
                   const std::string& help) {
  // expected(1) takes one argument per occurrence and TakeAll keeps them all, in order:
  // "--reload-arg -s --reload-arg reload" gives the two entries "-s" and "reload".
  app.add_option(name, out, help)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace

void addPemRegisterCommand(CommandTree& tree) {
  Command& cmd = addCommand(
      tree, tree.root,
      {.name = "pem-register", .shortHelp = "授权已有 PEM 服务：固定本机检查/重载命令及 TLS 核验"});
  auto b = std::make_shared<agent::ServiceBinding>();
  // Must precede the add_option call for --verify-address, whose capture_default_str copies this
  // value into the help text.
  b->VerifyAddress = "127.0.0.1:443";
  CLI::App& app = *cmd.app;
  app.add_option("--domain", b->Domain, "服务域名")->required();
  app.add_option("--service-config", b->ConfigPath, "服务主配置绝对路径（用作实例事务锁）")
      ->required();
  app.add_option("--cert", b->CertPath, "现有 PEM 证书绝对路径")->required();
  app.add_option("--key", b->KeyPath, "现有 PEM 私钥绝对路径")->required();
  app.add_option("--check-binary", b->Check.Binary,
                 "配置检查程序绝对路径，不可为 shell/interpreter")
      ->required();
  // Not required: a check program that needs no arguments leaves the list empty.
  addArgsOption(app, "--check-arg", b->Check.Args, "检查程序的固定参数，每个参数重复一次此 flag");
  app.add_option("--check-working-dir", b->Check.WorkingDir,
                 "可选：检查程序固定工作目录绝对路径；服务依赖相对路径时填写");
  app.add_option("--reload-binary", b->Reload.Binary,
                 "服务重载程序绝对路径，不可为 shell/interpreter")
      ->required();
  addArgsOption(app, "--reload-arg", b->Reload.Args, "重载程序的固定参数，每个参数重复一次此 flag");
  app.add_option("--reload-working-dir", b->Reload.WorkingDir,
                 "可选：重载程序固定工作目录绝对路径；服务依赖相对路径时填写");
  app.add_option("--verify-address", b->VerifyAddress, "本机 TLS 核验地址")->capture_default_str();
  // Captures the pointer by value, which keeps the binding alive until the action runs.
  cmd.action = [b]() -> Status {
    if (auto st = agent::RegisterPEMService(*b); !st) return st;
    util::printOut(kRegistered);
    return {};
  };
}

}  // namespace korvane::cli
