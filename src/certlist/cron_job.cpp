#include "certlist/cron_job.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "certlist/console_text.h"
#include "certlist/cron_schedule.h"
#include "certlist/renewal.h"
#include "config/store.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/local_time.h"
#include "util/output.h"

namespace korvane::certlist {
namespace {

using util::Color;

std::atomic<bool> firstLineWritten{false};

int64_t pidNumber(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

void logTo(util::Writer& w, std::string_view text,
           std::source_location where = std::source_location::current()) {
  w.write(cronLogLine(text, where));
}

// Sleeps in short steps and asks the wall clock again after each, so a
// changed clock (or a faked one) is noticed within a step; a plain sleep,
// since a faked clock upsets timed waits on a condition. False when the job
// was stopped meanwhile.
bool waitUntil(platform::TimePoint when, const platform::CancelToken& stop) {
  using namespace std::chrono;
  for (auto left = when - platform::now(); left > 0s; left = when - platform::now()) {
    if (stop.cancelled()) return false;
    std::this_thread::sleep_for(std::min<platform::TimePoint::duration>(left, 200ms));
  }
  return !stop.cancelled();
}

// A job that ends leaves no "cron_pid" behind to refuse the next one; a
// value another job wrote meanwhile stays.
void releaseJob() {
  auto pid = config::GetConfig("", "cron_pid");
  if (!pid || pidNumber(*pid) != ::getpid()) return;
  if (auto s = config::SetConfig("", "cron_pid", ""); !s)
    colorLine(Color::Red, fmt::format("清除任务记录失败: {}", s.error().text()));
  else
    colorLine(Color::Yellow, "任务已停止，已清除任务记录 (cron_pid)");
}

}  // namespace

std::string cronLogLine(std::string_view text, std::source_location where) {
  util::LocalTime t = util::localTime(platform::now());
  std::string prefix = firstLineWritten.exchange(true) ? "Cron: " : "";
  std::string line = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: {}", prefix,
                                 t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour,
                                 t.tm.tm_min, t.tm.tm_sec, t.micros, where.file_name(),
                                 where.line(), text);
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

void runCronJob() {
  auto file = platform::env().openAppend(kCronLogFile, 0644, /*noFollow=*/true);
  if (!file) {
    util::printOut(fmt::format("open log file failed, err: {}\n", file.error().text()));
    return;
  }
  auto log = util::fileWriter(std::move(*file));
  util::ScopedStdout toFile(log);
  bool colored = util::colorEnabled();
  util::setColorEnabled(false);

  logTo(*log, "任务开始执行");
  auto stored = config::GetConfig("", "cron_pid");
  std::string pidText = stored ? *stored : std::string();
  int64_t storedPid = pidNumber(pidText);
  int64_t own = ::getpid();
  logTo(*log, fmt::format("cronPid {} pid {} currentPid {}", pidText, storedPid, own));
  if (!pidText.empty() && storedPid != own) {
    logTo(*log, fmt::format("任务pid: {} 与当前进程pid: {} 不一致，跳过任务\n", storedPid, own));
  } else if (auto s = UpdateCertificates(); !s) {
    logTo(*log, fmt::format("任务执行失败: {}", s.error().text()));
  }
  util::setColorEnabled(colored);
}

void CronTask(bool force, const platform::CancelToken& stop) {
  if (!force) {
    auto pid = config::GetConfig("", "cron_pid");
    if (pid && !pid->empty()) {
      colorLine(Color::Red, "证书更新任务已存在，无需重复添加\n");
      colorLine(Color::Green, fmt::format("当前任务PID: {}", *pid));
      colorLine(Color::Yellow, "如该任务已不在运行，可用 cron --force 重新添加并覆盖记录的任务");
      return;
    }
  }
  auto schedule = parseCronSchedule(kCronSpec);
  if (!schedule) {
    colorLine(Color::Red, schedule.error().text());
    return;
  }
  colorLine(Color::Green, "任务挂载成功，现在可以退出程序了，证书检查会在每天凌晨4点自动执行\n");
  colorLine(Color::Green, fmt::format("当前进程 PID: {}", ::getpid()));
  if (auto s = config::SetConfig("", "cron_pid", std::to_string(::getpid())); !s) {
    colorLine(Color::Red, fmt::format("记录任务调度配置失败: {}", s.error().text()));
    return;
  }
  for (;;) {
    auto next = nextRun(*schedule, platform::now());
    if (!next || !waitUntil(*next, stop)) break;
    {
      // The stop ends a run under way after its record in hand, and its
      // reload command; clearing "cron_pid" below must not hear it.
      platform::ScopedThreadStop stopsRun(stop);
      runCronJob();
    }
  }
  releaseJob();
}

}  // namespace korvane::certlist
