// The certificate list's renewal commands: "update" and "cron".
#include <unistd.h>

#include <cstdio>

#include "certlist/cron_job.h"
#include "certlist/renewal.h"
#include "certlist/setup_guard.h"
#include "cli/command_tree.h"
#include "util/output.h"

namespace korvane::cli {

void addUpdateCommand(CommandTree& tree) {
  addCommand(tree, tree.root,
             {.name = "update",
              .shortHelp = "更新证书",
              .longHelp = "更新证书，自动获取所有证书并写回证书文件，然后执行重载命令。"})
      .action = []() -> Status {
    if (auto s = certlist::UpdateCertificates(); !s) {
      util::printColorLine(util::Color::Red, s.error().text());
      // Printed already; the status tells a script or scheduler it failed.
      return fail(alreadyReported(std::move(s.error())));
    }
    return {};
  };
}

void addCronCommand(CommandTree& tree) {
  Command& cmd = addCommand(tree, tree.root,
                            {.name = "cron",
                             .shortHelp = "证书更新任务",
                             .longHelp = "配置每日自动检查并更新证书的计划任务。"});
  auto force = std::make_shared<bool>(false);
  cmd.app->add_flag("-f,--force", *force, "强制添加任务并覆盖已存在任务");
  cmd.action = [force]() -> Status {
    if (certlist::InitGuide(true) == certlist::Guard::NotSetUp) return {};
    certlist::CronTask(*force);
    return {};
  };
}

}  // namespace korvane::cli
