#include <fmt/format.h>

#include "agent/heartbeat.h"
#include "cli/command_tree.h"
#include "cli/daemon.h"
#include "cli/stop_signals.h"
#include "config/store.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "util/output.h"

namespace korvane::cli {

platform::Hook<void(platform::CancelToken, const std::string&)> daemonLoopFunc(
    agent::StartHeartbeatLoop);

namespace {

constexpr const char* kDaemonLockFile = "config/daemon.lock";

// Two daemons in one working directory would both take the server's tasks
// and send contradictory results; the lock lasts as long as the daemon.
Result<platform::FileLock> lockWorkingDirectory() {
  if (auto made = platform::env().createDirs(config::kConfigDir, 0755); !made)
    return fail(made.error());
  auto lock = platform::FileLock::tryAcquire(kDaemonLockFile);
  if (!lock && platform::isLockHeld(lock.error()))
    return fail(fmt::format("another korvane daemon is already running in this working "
                            "directory ({} is locked)",
                            kDaemonLockFile));
  if (!lock) return failWrap("cannot lock the working directory", lock.error());
  return lock;
}

}  // namespace

Status RunDaemon(const std::string& version) {
  auto lock = lockWorkingDirectory();
  if (!lock) return fail(lock.error());
  platform::CancelToken token;
  {
    StopSignalWatcher watcher(token, [] {
      util::printColorLine(util::Color::Yellow, "正在优雅退出...");
    });
    util::printColorLine(util::Color::Cyan, "korvane daemon 已启动 (按 Ctrl+C 退出)");
    daemonLoopFunc(token, version);
    token.cancel();
  }
  return {};
}

void addDaemonCommand(CommandTree& tree) {
  addCommand(tree, tree.root,
      {.name = "daemon",
       .shortHelp = "常驻进程运行心跳循环 (用于 Linux/systemd 等无 GUI 场景)",
       .longHelp = "在已激活的主机上常驻运行,每 30 秒 (默认) 调一次服务端心跳,\n"
                   "拉取并处理待办的部署任务。Ctrl+C / SIGTERM 优雅退出。\n\n"
                   "Linux 主机建议用 systemd 托管 daemon，配置方法见 README 的 daemon 一节。"})
      .action = [version = tree.info.version] { return RunDaemon(version); };
}

}  // namespace korvane::cli
