// The pairing prompts before the first menu of a host that is not set up.
#include <fmt/format.h>

#include "cli/activation_flow.h"
#include "cli/menu/steps.h"
#include "util/output.h"

namespace korvane::cli {
namespace {

// Tells three cases apart: the reload command was set, nginx was found but the existing command
// was kept, or no nginx was found. Changed is tested first, since the second message would be
// wrong for a command that was just set.
void printPaired(const ActivationResult& r) {
  util::printColorLine(util::Color::Green, fmt::format("✓ 激活成功 (host_id={})", r.HostId));
  if (r.Changed) {
    util::printOut("✓ 已检测到 nginx,并自动设置「重载命令」为:\n" + r.NewCmd + "\n");
  } else if (!r.NginxFound.empty()) {
    util::printOut("提示: 检测到 nginx (" + r.NginxFound + "),但未覆盖你已自定义的重载命令。\n");
  } else {
    util::printOut(
        "提示: 未在常见位置检测到 nginx 可执行文件。\n"
        "如有需要,请去设置面板配置「默认重载命令」为绝对路径,否则后续 reload 步骤会失败。\n");
  }
  util::printOut("\n");
}

}  // namespace

// Returns success only when the host is already set up or a pairing attempt succeeds. End of input
// at any of the three prompts is an error here, not a quiet cancel, because the menu must not open
// on an unpaired host.
Status ensureActivated(MenuInput& in, const std::string& version) {
  if (menuSetting("", "is_init") == "1") return {};
  util::printColorLine(util::Color::Cyan, "检测到尚未激活,请先完成激活流程。");
  // Both defaults are read once before the loop, so a retry offers them again and not what was
  // typed last time.
  const std::string host = DefaultHostname();
  const std::string url = defaultServerUrl();
  for (;;) {
    auto address = in.readWithDefault(fmt::format("  服务端 URL [{}]: ", url), url);
    if (!address) return fail("用户取消激活");
    auto name = in.readWithDefault(fmt::format("  主机名 [{}]: ", host), host);
    if (!name) return fail("用户取消激活");
    auto code = in.readNonEmpty("  激活码 (在 web 端「主机管理 → 下载 Windows GUI Agent」生成): ");
    if (!code) return fail("用户取消激活");
    util::printOut("正在激活...\n");
    auto paired = RunActivationFlow(*address, *code, *name, version);
    if (paired) {
      printPaired(*paired);
      in.pressEnterToContinue();
      return {};
    }
    util::printColorLine(util::Color::Red, "激活失败: " + paired.error().text());
    // End of input answers yes here, but the loop still ends: the next address prompt gets nullopt
    // and cancels.
    if (!in.askYesNo("重试?", true)) return fail("用户放弃激活");
  }
}

}  // namespace korvane::cli
