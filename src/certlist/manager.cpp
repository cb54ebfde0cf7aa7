// The console manager (record table and one-line menu) and the set-up flow
// that leads into it.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "certlist/due.h"
#include "certlist/nginx_import.h"
#include "certlist/reload.h"
#include "certlist/renewal.h"
#include "certlist/setup_guard.h"
#include "config/store.h"
#include "util/stdin_lines.h"

namespace korvane::certlist {
namespace {

using util::Color;

constexpr size_t kMenuLineMax = 64 << 10;

constexpr const char* kMenu =
    "请输入操作：1=添加、2=删除、3=修改密钥、4=修改重载命令、5=更新证书、6=修改提前更新天数、"
    "7=快速添加域名（Nginx目录检索）、8=查看任务、9=查看配置信息、0=退出\n";

// The default endProcessFunc does not return, but a replaced hook may, so ShowCertificates still
// returns right after this call.
void leave() {
  util::printOut("程序退出\n");
  endProcessFunc(0);
}

void showTask() {
  // A failed read and an empty value both count as no task.
  auto pid = config::GetConfig("", "cron_pid");
  if (pid && !pid->empty()) colorLine(Color::Green, fmt::format("当前任务PID: {}", *pid));
  else colorLine(Color::Red, "任务不存在，可以通过命令添加任务：./Korvane cron &");
}

// One menu line; an error ends the manager.
Status runEntry(char entry) {
  switch (entry) {
    case '1': return AddCertificate();
    case '2': return DeleteCertificate();
    // The result is dropped, so a broken-off key dialogue leads back to the menu, whereas
    // InitConfigFlow stops on it.
    case '3': modifyKey(); return {};
    case '4': return modifyRestartCmd();
    case '5': return UpdateCertificates();
    case '6': return modifyExpirationDay();
    case '7': return FindNginxPathCmd();
    case '8': showTask(); return {};
    case '9': {
      if (auto s = getConfigInfo(); !s) return s;
      util::printOut("\n");
      return {};
    }
    default: util::printOut("无效的输入，请重新输入\n"); return {};
  }
}

bool storedInOrder(const std::string& cmd, const std::string& days) {
  // The order matters: is_init comes last and the loop stops at the first failure, so this run
  // does not mark the set-up as done unless both values were stored.
  for (auto [key, value, label] : {std::tuple{"restart_cmd", cmd, "保存重载命令失败:"},
                                   std::tuple{"before_expiration_day", days, "保存过期前天数失败:"},
                                   std::tuple{"is_init", std::string("1"), "保存初始化状态失败:"}}) {
    if (auto s = config::SetConfig("", key, value); !s) {
      util::printOut(fmt::format("{} {}\n", label, s.error().text()));
      return false;
    }
  }
  return true;
}

}  // namespace

platform::Hook<void(int)> endProcessFunc([](int status) {
  // All output streams are flushed before the exit. std::exit runs static destructors but does not
  // unwind the stack, so the locals of callers are not destroyed.
  std::fflush(nullptr);
  std::exit(status);
});

Status ShowCertificates() {
  InitGuide(false);
  for (;;) {
    getCertificates();
    util::printOut(kMenu);
    util::printOut(">>> ");
    auto line = util::readAnswerLine(kMenuLineMax);
    // The end of input leaves like "0"; going on would print the menu endlessly once the input is
    // closed.
    if (!line || *line == "0") {
      leave();
      return {};
    }
    // Exactly one byte is accepted, so "12" is refused instead of being run as entry 1, and an
    // empty line is refused too.
    if (line->size() != 1) {
      util::printOut("无效的输入，请重新输入\n");
      continue;
    }
    if (auto s = runEntry((*line)[0]); !s) return s;
  }
}

void InitConfigFlow() {
  if (checkInit()) {
    if (auto s = getConfigInfo(); !s) {
      colorLine(Color::Red, s.error().text());
      return;
    }
    auto again = util::askTrimmed("程序已经初始化，是否重新初始化？(y/n): ");
    // With no answer the optional is empty and differs from both letters, so the end of input
    // counts as a no.
    if (again != "y" && again != "Y") return;
  }
  // The end of input at any question ends the dialogue.
  if (!modifyKey()) return;
  auto cmd = util::askTrimmed(fmt::format("请输入重载命令(如: {}): ", kDefaultRestartCmd));
  if (!cmd) return;
  // An empty answer picks the default, unlike a missing one, which has already ended the flow
  // before storedInOrder could run.
  if (cmd->empty()) cmd = kDefaultRestartCmd;
  auto days = util::askTrimmed(fmt::format("请输入证书提前更新天数(默认: {}天): ", kDefaultLeadDays));
  if (!days) return;
  if (days->empty()) days = std::to_string(kDefaultLeadDays);
  if (!storedInOrder(*cmd, *days)) return;
  colorLine(Color::Green, "初始化成功");
  findNginxConfigs(defaultNginxLocations());
  colorLine(Color::Yellow, "已完成自动检索 Nginx 配置文件，接下来可自定义配置文件路径，如无自定义可跳过");
  if (auto s = FindNginxPathCmd(); !s) {
    colorLine(Color::Red, s.error().text());
    return;
  }
  if (auto s = ShowCertificates(); !s) colorLine(Color::Red, s.error().text());
}

}  // namespace korvane::certlist
