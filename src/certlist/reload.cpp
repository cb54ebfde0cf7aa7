/*
 * Turns the stored command text into a child process: it is split into words, its program is
 * resolved, and it runs with a time limit and its error output merged in. A mark taken before the
 * run is compared after it, so a debt noted meanwhile survives. A per-thread counter tells callers
 * whether a run was attempted.
 */
#include "certlist/reload.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "certlist/command_line.h"
#include "certlist/console_text.h"
#include "certlist/reload_owed.h"
#include "config/store.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvane::certlist {
namespace {

thread_local uint64_t runsOnThisThread = 0;

}  // namespace

uint64_t reloadRunsOnThisThread() { return runsOnThisThread; }

Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    // Skips empty entries too: with PATH "/usr/sbin::bin" only /usr/sbin is tried.
    if (!platform::isAbsolutePath(dir)) continue;
    std::string candidate = platform::joinPath(dir, program);
    auto info = platform::env().stat(candidate);
    if (info && info->type == platform::FileType::Regular && (info->mode & 0111) != 0)
      return candidate;
  }
  return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

Status executeRestartCmd() {
  // Counted before anything can fail, so OwedReloadScope::settle sees the attempt and does not
  // start a second one.
  ++runsOnThisThread;
  auto cmd = config::GetConfig("", "restart_cmd");
  if (!cmd) return fail(Error::wrap("获取重载命令失败", cmd.error()));
  auto words = splitCommandLine(*cmd);
  if (words.empty()) return fail("重载命令为空");
  const std::string program = words.front();
  std::vector<std::string> args(words.begin() + 1, words.end());

  std::string workDir;
  // "/usr/sbin/nginx" runs in /usr/sbin; for any other form workDir stays empty.
  if (platform::isAbsolutePath(program)) {
    workDir = platform::dirName(program);
    util::printOut(fmt::format("[reload] 命令工作目录设为: {}\n", workDir));
  }
  auto failed = [&](const std::string& why, const std::string& output) {
    return fail(fmt::format("执行重载命令失败: {}\n命令: {}\n参数: [{}]\n工作目录: {}\n输出: {}", why,
                            program, fmt::join(args, " "), workDir, output));
  };
  auto resolved = resolveProgram(program);
  if (!resolved) return failed(resolved.error().text(), "");

  // Must come before the process starts: files noted later may not be read by this reload, and
  // their note then differs from the state seen here.
  const ReloadStart start = ReloadStart::now();
  platform::RunOptions opts;
  opts.argv = words;
  // Only the started program changes; error texts keep the name as configured.
  opts.argv.front() = *resolved;
  opts.workingDir = workDir;
  opts.timeout = kReloadLimit;
  opts.mergeStderr = true;
  auto run = platform::runProcess(opts);
  if (!run) return failed(run.error().text(), "");
  if (run->timedOut)
    return failed(fmt::format("no end after {} s; stopped", kReloadLimit.count()), run->output);
  if (run->exitCode != 0) {
    std::string why = run->signal ? fmt::format("signal: {}", run->signal)
                                  : fmt::format("exit status {}", run->exitCode);
    return failed(why, run->output);
  }
  if (run->output.empty()) {
    colorLine(util::Color::Green, "执行重载命令成功 (无输出)\n");
  } else {
    colorLine(util::Color::Green, fmt::format("执行重载命令成功:\n{}\n", run->output));
  }
  // Reached on exit status 0 alone; every earlier return leaves the debt recorded.
  clearReloadOwed(start);
  return {};
}

}  // namespace korvane::certlist
