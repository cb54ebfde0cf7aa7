// The header with the settings that matter to the certificate list, and the
// numbered choices.
#include <fmt/format.h>

#include "agent/ops/certlist.h"
#include "cli/menu/steps.h"
#include "config/store.h"
#include "util/output.h"
#include "util/trim.h"

namespace korvane::cli {
namespace {

constexpr const char* kMainSection = "";
constexpr const char* kMirvoSection = "third.mirvo";

// Counts the bytes that are not UTF-8 continuation bytes, which is one per character.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Labels are padded by characters, not by bytes or display columns.
std::string label(std::string_view text) {
  // Fills up to seven characters: "服务端:" has four and gets three spaces. A longer label is left as
  // it is, never cut.
  std::string out(text);
  for (size_t n = codePoints(text); n < 7; ++n) out += ' ';
  return out;
}

// The line character takes several bytes in UTF-8, so it is appended as a string 62 times rather
// than as a repeated char.
std::string rule() {
  std::string line;
  for (int i = 0; i < 62; ++i) line += "═";
  return line;
}

void printValue(std::string_view name, const std::string& value) {
  util::printOut(fmt::format("  {} {}\n", label(name), shownValue(value)));
}

}  // namespace

// A setting without a value becomes empty text, which shownValue then replaces with its
// placeholder.
std::string menuSetting(std::string_view section, std::string_view key) {
  return config::GetConfig(section, key).value_or("");
}

std::string shownValue(const std::string& value) { return value.empty() ? "(未配置)" : value; }

// Settings and the certificate count are asked for again on each call, so nothing is kept between
// two headers.
void printMenuHeader(const std::string& version, const std::string& buildTime) {
  util::printOut("\n");
  util::printColorLine(util::Color::Cyan, rule());
  util::printColorLine(util::Color::Cyan, fmt::format("  Korvane {}  (Build: {})", util::trimSpace(version),
                                                      util::trimSpace(buildTime)));
  util::printColorLine(util::Color::Cyan, rule());
  util::printOut("\n");
  printValue("服务端:", menuSetting(kMirvoSection, "api_url"));
  printValue("主机:", menuSetting(kMainSection, "hostname"));
  // A failed read gets its own text, so it cannot be mistaken for an empty list, and the rest of
  // the header is still printed.
  if (auto records = agent::certListOps().getAllCertificatesFunc())
    util::printOut(fmt::format("  {} {} 个\n", label("本地:"), records->size()));
  else
    util::printOut(fmt::format("  {} (读取失败)\n", label("本地:")));
  printValue("重载:", menuSetting(kMainSection, "restart_cmd"));
  printValue("续期:", "提前 " + menuSetting(kMainSection, "before_expiration_day") + " 天");
  util::printOut("\n");
}

// Only prints the numbers 0 to 11 and ties none to an action, so renumbering an entry also means
// changing the code that acts on the answer.
void printMenuChoices() {
  util::printOut(
      "请选择操作:\n"
      "   1) 查看证书列表\n"
      "   2) 添加证书 (从服务端列表选 + 配本地路径)\n"
      "   3) 删除证书\n"
      "   4) 更新选中证书 (强制拉取最新内容)\n"
      "   5) 强制重写证书 + reload (无视内容是否变化)\n"
      "   6) 立即更新全部证书\n"
      "   7) Nginx 自动发现 + 自动配 reload\n"
      "   8) 修改设置 (重载命令 / 续期天数 / API URL)\n"
      "   9) 查看当前配置 / 激活信息\n"
      "  10) 计划任务 (生成 cron 命令)\n"
      "  11) 后台守护进程 (daemon, systemd 自启)\n"
      "   0) 退出\n"
      "\n");
}

}  // namespace korvane::cli
