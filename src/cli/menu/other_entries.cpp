// Entries 7 to 11: nginx discovery, settings, the configuration, the daily
// task and the daemon note.
#include <fmt/format.h>

#include <filesystem>

#include "agent/ops/certlist.h"
#include "cli/menu/steps.h"
#include "config/store.h"
#include "platform/system.h"
#include "schedule/schtasks.h"
#include "util/output.h"
#include "util/strings.h"

namespace korvane::cli {
namespace {

// Holds api_url and key_id; the other settings used here are read and saved with an empty section
// name.
constexpr const char* kMirvoSection = "third.mirvo";
// Goes into the /st option of schtasks, which takes a 24-hour HH:mm time.
constexpr const char* kDailyTime = "04:00";

// One editable value: section and key locate it in the configuration, label is what the prompts
// and messages call it.
struct Setting {
  const char* section;
  const char* key;
  const char* label;
};

// Shows the current value, asks for a new one and saves it only if it differs. End of input and an
// unchanged value both count as success, so the settings loop simply shows its choices again.
Status changeSetting(MenuInput& in, const Setting& s) {
  std::string current = menuSetting(s.section, s.key);
  util::printOut(fmt::format("    当前值: {}\n", current));
  auto answer = in.readWithDefault(fmt::format("    新的 {} (回车保持不变): ", s.label), current);
  if (!answer) return {};
  // Covers Enter, which answers with the default, as well as the same value typed again: neither
  // writes the configuration.
  if (*answer == current) {
    util::printOut("    未变更\n");
    return {};
  }
  if (auto st = config::SetConfig(s.section, s.key, *answer); !st)
    return fail(fmt::format("保存 {} 失败: {}", s.label, st.error().text()));
  util::printColorLine(util::Color::Green, fmt::format("    ✓ {} 已更新", s.label));
  return {};
}

}  // namespace

// Cancelling at either prompt returns success without scanning. The scan's own status is returned
// as it is, so the menu loop prints its error.
Status entryNginxDiscovery(MenuInput& in) {
  util::printOut("\n  Nginx 自动发现:\n    1) 扫描默认路径 (推荐)\n    2) 自定义路径\n    0) 取消\n");
  auto choice = in.readChoice(0, 2, "  请选择 [0-2]: ");
  if (!choice || *choice == 0) return {};
  if (*choice == 1) return agent::certListOps().scanDefaultNginxPathsFunc();
  auto paths = in.readNonEmpty("  路径 (空格分隔, 支持 *.conf 通配): ");
  if (!paths) return {};
  return agent::certListOps().scanCustomNginxPathsFunc(util::splitWords(*paths));
}

Status entrySettings(MenuInput& in) {
  for (;;) {
    util::printOut(
        "\n  设置:\n"
        "    1) 修改重载命令\n"
        "    2) 修改提前续期天数\n"
        "    3) 修改 API URL  (注意: 会破坏当前激活)\n"
        "    0) 返回主菜单\n\n");
    auto choice = in.readChoice(0, 3, "  请选择 [0-3]: ");
    if (!choice || *choice == 0) return {};
    // Starts as success, so declining the API URL warning leaves it that way and the loop goes
    // round.
    Status changed;
    if (*choice == 1) {
      changed = changeSetting(in, {"", "restart_cmd", "重载命令"});
    } else if (*choice == 2) {
      changed = changeSetting(in, {"", "before_expiration_day", "提前续期天数"});
    } else if (in.askYesNo("修改 API URL 会让当前 OpenKey 与新服务端不匹配,需要重新激活. 确定继续?",
                           false)) {
      changed = changeSetting(in, {kMirvoSection, "api_url", "API URL"});
    }
    // A failed save leaves the settings loop, and the main menu prints the error.
    if (!changed) return changed;
  }
}

// "abcdefghijkl" is shown as "abcd****ijkl". The number of stars is fixed, so the length of the id
// does not show. The size check also keeps the two substr calls from overlapping.
std::string maskedKeyId(const std::string& keyId) {
  if (keyId.size() <= 8) return keyId;
  return keyId.substr(0, 4) + "****" + keyId.substr(keyId.size() - 4);
}

Status entryShowConfiguration(MenuInput&) {
  // Pads the name to 15 columns so the values line up: "API URL:" has 8 characters and gets 7
  // spaces.
  auto line = [](const char* name, const std::string& value) {
    util::printOut(fmt::format("    {:<15}{}\n", name, shownValue(value)));
  };
  util::printOut("  当前配置:\n");
  line("API URL:", menuSetting(kMirvoSection, "api_url"));
  line("Key ID:", maskedKeyId(menuSetting(kMirvoSection, "key_id")));
  line("Hostname:", menuSetting("", "hostname"));
  line("Host ID:", menuSetting("", "host_id"));
  line("Is Init:", menuSetting("", "is_init"));
  line("Restart Cmd:", menuSetting("", "restart_cmd"));
  line("Expiry Days:", menuSetting("", "before_expiration_day"));
  util::printOut("  注意: KeySecret 不会显示 (即使脱敏)。\n");
  return {};
}

// The command nests quotes: the inner ones are written as \" so that they stay inside the quoted
// /tr value. With dir C:\k and exe C:\k\a.exe, /tr holds cmd /c cd /d \"C:\k\" && \"C:\k\a.exe\"
// update. /f replaces a task of the same name without asking, so the line can be run again.
std::string dailyTaskCommand(const std::string& exe, const std::string& dir) {
  // A task of /tr has no working directory of its own, and "update" finds
  // "config/" in the directory it starts in: the action changes to the
  // program's directory first.
  return fmt::format(
      "schtasks /create /tn \"{}\" /tr \"cmd /c cd /d \\\"{}\\\" && \\\"{}\\\" update\" "
      "/sc DAILY /st {} /rl HIGHEST /f",
      schedule::kTaskName, dir, exe, kDailyTime);
}

// Only prints the command and creates no task. When the program's path cannot be found,
// placeholders in angle brackets take its place, and the operator still gets a line to fill in.
Status entryScheduledTask(MenuInput&) {
  auto exe = platform::executablePath();
  std::string program = exe ? *exe : "<absolute path to korvane>";
  std::string dir = exe ? std::filesystem::path(*exe).parent_path().string()
                        : "<directory of korvane>";
  util::printOut("\nWindows 上请通过 GUI 的「设置 → 启用计划任务」配置,\n或手动运行:\n");
  util::printOut("  " + dailyTaskCommand(program, dir) + "\n");
  return {};
}

Status entryDaemon(MenuInput&) {
  util::printOut("\n");
  util::printColorLine(util::Color::Yellow,
                       "Windows 上无需单独安装守护进程: 双击打开 GUI 后心跳会自动启动。");
  util::printColorLine(util::Color::Yellow, "此选项只对 Linux/macOS CLI 有意义。");
  return {};
}

}  // namespace korvane::cli
