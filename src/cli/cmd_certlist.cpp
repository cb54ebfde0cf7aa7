// The certificate list's renewal commands: "update" and "cron".
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "certlist/console_manager.h"
#include "certlist/cron_job.h"
#include "certlist/nginx_import.h"
#include "certlist/renewal.h"
#include "certlist/setup_guard.h"
#include "cli/command_tree.h"
#include "cli/stop_signals.h"
#include "util/output.h"

namespace korvane::cli {

namespace {

// Printed in red; the status still tells a script that it failed.
Status reported(Status s) {
  if (s || s.error().find<AlreadyReported>()) return s;
  util::printColorLine(util::Color::Red, s.error().text());
  return fail(alreadyReported(std::move(s.error())));
}

void addListCommand(CommandTree& tree, const char* name, const char* shortHelp,
                    const char* longHelp, std::function<Status()> run) {
  addCommand(tree, tree.root, {.name = name, .shortHelp = shortHelp, .longHelp = longHelp})
      .action = [run = std::move(run)]() -> Status { return reported(run()); };
}

}  // namespace

void addCertListCommands(CommandTree& tree) {
  addListCommand(tree, "init", "初始化程序", "初始化程序，设置证书获取凭据和证书更新后的重载命令。",
                 [] {
                   certlist::InitConfigFlow();
                   return Status{};
                 });
  addListCommand(tree, "add", "添加证书",
                 "添加证书，输入域名后程序会自动获取证书信息并保存到数据库。",
                 certlist::AddCertificate);
  addListCommand(tree, "del", "删除证书", "删除证书，输入证书 ID 后程序会自动删除对应记录。",
                 certlist::DeleteCertificate);
  addListCommand(tree, "show", "查看证书", "查看证书，显示已保存证书的信息表格。",
                 certlist::ShowCertificates);
  addListCommand(tree, "find", "从 Nginx 快速发现证书",
                 "扫描 Nginx 配置并自动导入证书路径，用于快速添加站点。", [] {
                   if (certlist::InitGuide(true) == certlist::Guard::NotSetUp) return Status{};
                   // The manager behind it printed its own failure.
                   if (auto s = certlist::FindNginxPathCmd(); !s)
                     return Status(fail(alreadyReported(std::move(s.error()))));
                   return Status{};
                 });
}

void addUpdateCommand(CommandTree& tree) {
  addCommand(tree, tree.root,
             {.name = "update",
              .shortHelp = "更新证书",
              .longHelp = "更新证书，自动获取所有证书并写回证书文件，然后执行重载命令。"})
      .action = []() -> Status {
    // The set-up flow first, while Ctrl+C still ends the process: a prompt's
    // read of the terminal would not hear the watcher below.
    certlist::InitGuide(false);
    // A flow left unfinished is not offered again where Ctrl+C is not heard.
    if (certlist::InitGuide(true) == certlist::Guard::NotSetUp) return {};
    // Ctrl+C or a termination ends the run after the record in hand, and a
    // reload command under way with its process group.
    platform::CancelToken stop;
    auto watcher = StopSignalWatcher::start(stop, [] {});
    if (!watcher) return fail(watcher.error());
    platform::ScopedThreadStop stopsRun(stop);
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
    // Ctrl+C or a termination ends the job through its own way out, which
    // clears "cron_pid", after the record in hand of a run under way.
    platform::CancelToken stop;
    auto watcher = StopSignalWatcher::start(stop, [] {});
    if (!watcher) return fail(watcher.error());
    certlist::CronTask(*force, stop);
    return {};
  };
  cmd.hearsStopSignals = true;
}

}  // namespace korvane::cli
