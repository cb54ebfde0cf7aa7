// The console dialogues over the configuration: the two sources' keys, the
// reload command, the lead days and the configuration display.
#include <fmt/format.h>

#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "certlist/due.h"
#include "certlist/reload.h"
#include "config/store.h"
#include "util/stdin_lines.h"

namespace korvane::certlist {
namespace {

using util::Color;

// Prints "<label> <error>" and answers false when the store refused.
bool stored(std::string_view section, std::string_view key, const std::string& value,
            std::string_view label) {
  auto s = config::SetConfig(section, key, value);
  if (!s) util::printOut(fmt::format("{} {}\n", label, s.error().text()));
  return static_cast<bool>(s);
}

// A failed lookup and an empty value both fall back to the built-in address.
std::string defaultApiUrl() {
  auto v = config::GetThirdConfig("mirvo", "default_api_url");
  return v && !v->empty() ? *v : std::string(kDefaultMirvoApiUrl);
}

std::string current(std::string_view key) {
  return config::GetConfig("", key).value_or("");
}

}  // namespace

// Matches by substring, so a key with a section prefix in front of "api_key" is masked too.
// getConfigInfo relies on this to print asterisks instead of the value.
bool isSecretKey(const std::string& key) {
  for (const char* part : {"key_secret", "api_key", "ssh_password_b64"})
    if (key.find(part) != std::string::npos) return true;
  return false;
}

// A refused save returns true, because false means only that input ended; modifyKey then goes on
// to the next platform. Values saved before the refusal stay saved.
bool SetMirvoConfig() {
  colorLine(Color::Cyan, "正在配置Dunmora相关参数");
  const std::string fallback = defaultApiUrl();
  std::string url;
  for (;;) {
    auto answer = util::askTrimmed(fmt::format("请输入ApiUrl（默认: {}）: ", fallback));
    if (!answer) return false;
    url = answer->empty() ? fallback : *answer;
    if (url.starts_with("http://") || url.starts_with("https://")) break;
    util::printOut("ApiUrl 错误，需要包含 http:// 或 https://，请重新输入\n");
  }
  // Drops a single slash, so an address typed with two at the end keeps one.
  if (url.ends_with('/')) url.pop_back();
  if (!stored("third.mirvo", "api_url", url, "保存 api_url 失败:")) return true;
  auto keyId = util::askTrimmed("请输入KeyId: ");
  if (!keyId) return false;
  if (!stored("third.mirvo", "key_id", *keyId, "保存 key_id 失败:")) return true;
  auto secret = util::askSecret("请输入KeySecret: ");
  if (!secret) return false;
  // The result can be ignored: stored has already printed the error, and the dialogue ends here
  // either way.
  stored("third.mirvo", "key_secret", *secret, "保存 key_secret 失败:");
  return true;
}

bool SetWestConfig() {
  colorLine(Color::Cyan, "正在配置West相关参数");
  auto user = util::askTrimmed("请输入 username（西部数码用户名）: ");
  if (!user) return false;
  if (!stored("third.west", "username", *user, "保存 username 失败:")) return true;
  auto key = util::askSecret("请输入 apiKey（SSL证书API密钥）: ");
  if (!key) return false;
  stored("third.west", "api_key", *key, "保存 api_key 失败:");
  return true;
}

// Splits at every single blank: "mirvo west" runs both dialogues in that order, while two blanks
// in a row give an empty piece, which prints the platform error and moves on. End of input inside
// one dialogue skips the remaining platforms.
bool modifyKey() {
  auto answer = util::askTrimmed(
      "请选择要配置的平台，目前支持mirvo、west，可以单一使用，也可混用，多个平台用空格分隔: ");
  if (!answer) return false;
  if (answer->empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t blank = answer->find(' ', start);
    std::string piece = answer->substr(start, blank == std::string::npos ? std::string::npos
                                                                          : blank - start);
    bool more = true;
    if (piece == "mirvo") more = SetMirvoConfig();
    else if (piece == "west") more = SetWestConfig();
    else colorLine(Color::Red, "平台错误，目前支持mirvo、west，多个平台用空格分隔");
    if (!more) return false;
    if (blank == std::string::npos) return true;
    start = blank + 1;
  }
}

Status modifyRestartCmd() {
  colorLine(Color::Cyan, fmt::format("当前重载命令: {}\n", current("restart_cmd")));
  auto line = util::askAnswer(fmt::format("请输入新的重载命令(如: {}): ", kDefaultRestartCmd));
  // End of input leaves the stored command alone and counts as success; an empty line, by
  // contrast, stores the default command.
  if (!line) return {};
  std::string cmd = line->empty() ? std::string(kDefaultRestartCmd) : *line;
  if (auto s = config::SetConfig("", "restart_cmd", cmd); !s)
    return fail(Error::wrap("保存重载命令失败", s.error()));
  colorLine(Color::Green, "保存重载命令成功");
  return {};
}

Status modifyExpirationDay() {
  colorLine(Color::Cyan, fmt::format("当前过期前天数: {}\n", current("before_expiration_day")));
  auto line = util::askAnswer(fmt::format("请输入新的过期前天数(如: {}): ", kDefaultLeadDays));
  if (!line) return {};
  int64_t days = parseLeadDays(*line);
  // parseLeadDays already turns unreadable text into the default but lets a typed 0 through, so 0
  // is replaced here: "abc" and "0" both end up as 10.
  if (days == 0) days = kDefaultLeadDays;
  // Saves the parsed number, not the typed text, so "+7" is stored as "7".
  const std::string text = std::to_string(days);
  if (auto s = config::SetConfig("", "before_expiration_day", text); !s)
    return fail(Error::wrap("保存过期前天数失败", s.error()));
  colorLine(Color::Green, "过期前天数已修改成: " + text);
  return {};
}

Status getConfigInfo() {
  auto entries = config::GetConfigs();
  if (!entries) return fail(Error::wrap("获取配置失败", entries.error()));
  for (const auto& e : *entries)
    colorLine(Color::Cyan,
              fmt::format("{}: {}\n", e.Key, isSecretKey(e.Key) ? "********" : e.Value));
  return {};
}

}  // namespace korvane::certlist
