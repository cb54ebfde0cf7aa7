/*
 * Runs the heartbeat loop in the foreground until it is stopped. The loop lock is requested first,
 * then the signal watcher starts, and only then does the loop run, so a stop signal is heard even
 * while waiting for the window to release the lock.
 */
#include "agent/heartbeat.h"
#include "agent/loop_lock.h"
#include "cli/command_tree.h"
#include "cli/daemon.h"
#include "cli/daemon_takeover.h"
#include "cli/stop_signals.h"
#include "util/output.h"

namespace korvane::cli {

platform::Hook<void(platform::CancelToken, const std::string&)> daemonLoopFunc(
    agent::StartHeartbeatLoop);

Status RunDaemon(const std::string& version) {
  // The lock lasts as long as the daemon; the window's loop is waited out.
  auto lock = agent::lockHeartbeatLoop(agent::LoopHolder::Daemon);
  // Only a lock held by the window is worth waiting for; any other failure ends the command.
  if (!lock && !lock.error().has<agent::WindowHoldsLoop>()) return fail(lock.error());
  platform::CancelToken token;
  {
    auto watcher = StopSignalWatcher::start(token, [] {
      util::printColorLine(util::Color::Yellow, "正在优雅退出...");
    });
    if (!watcher) return fail(watcher.error());
    util::printColorLine(util::Color::Cyan, "korvane daemon 已启动 (按 Ctrl+C 退出)");
    if (!lock) lock = waitForTheWindow(token, lock.error());
    // A stop during the wait is a normal end: the loop is skipped and the command succeeds.
    if (!lock && !platform::isStopped(lock.error())) return fail(lock.error());
    if (lock) daemonLoopFunc(token, version);
    token.cancel();
  }
  return {};
}

void addDaemonCommand(CommandTree& tree) {
  Command& cmd = addCommand(tree, tree.root,
      {.name = "daemon",
       .shortHelp = "常驻进程运行心跳循环 (用于 Linux/systemd 等无 GUI 场景)",
       .longHelp = "在已激活的主机上常驻运行,每 30 秒 (默认) 调一次服务端心跳,\n"
                   "拉取并处理待办的部署任务。Ctrl+C / SIGTERM 优雅退出。\n\n"
                   "Linux 主机建议用 systemd 托管 daemon，配置方法见 README 的 daemon 一节。"});
  cmd.action = [version = tree.info.version] { return RunDaemon(version); };
  cmd.hearsStopSignals = true;
}

}  // namespace korvane::cli
