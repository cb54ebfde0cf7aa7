// Where the import looks: the default locations, the candidate list of the
// front ends' scans, file-name patterns, and the operator's typed paths.
#include <fmt/format.h>

#include "certlist/console_manager.h"
#include "certlist/console_text.h"
#include "certlist/nginx_import.h"
#include "certlist/reload_offer.h"
#include "platform/env.h"
#include "util/glob_paths.h"
#include "util/stdin_lines.h"

namespace korvane::certlist {
namespace {

using util::Color;

}  // namespace

// Built once on the first call and handed out by reference, so a caller that wants to extend the
// list copies it first, as discoverNginxPaths does. Entries are plain files or patterns.
const std::vector<std::string>& defaultNginxLocations() {
  static const std::vector<std::string> paths = {
      "/www/server/panel/vhost/nginx/*.conf", "/opt/1panel/www/conf.d/*.conf",
      "/etc/nginx/nginx.conf",                "/etc/nginx/conf.d/*.conf",
      "/usr/local/nginx/conf/nginx.conf",     "/usr/local/etc/nginx/nginx.conf",
      "C:\\nginx\\conf\\nginx.conf",          "D:\\nginx\\conf\\nginx.conf"};
  return paths;
}

// Starts from the defaults, then adds five patterns for each folder named nginx* at a drive's
// root, then fixed panel locations. A folder C:\nginx-1 adds C:\nginx-1\conf\nginx.conf and four
// more. Duplicates stay: an existing C:\nginx repeats a default, so the size counts candidates,
// not files found.
std::vector<std::string> discoverNginxPaths() {
  std::vector<std::string> out = defaultNginxLocations();
  for (const char* drive : {"C:", "D:", "E:", "F:", "G:", "H:"}) {
    for (const auto& dir : util::globPaths(std::string(drive) + "\\nginx*")) {
      // The pattern also matches plain files such as an archive nginx.zip; only a folder can hold
      // the paths below.
      auto info = platform::env().stat(dir);
      if (!info || info->type != platform::FileType::Directory) continue;
      for (const char* rel : {"conf\\nginx.conf", "conf\\vhost\\*.conf", "conf\\conf.d\\*.conf",
                              "conf\\sites-enabled\\*.conf", "conf\\sites-available\\*.conf"})
        out.push_back(dir + "\\" + rel);
    }
  }
  for (const char* p :
       {"C:\\BtSoft\\Server\\panel\\vhost\\nginx\\*.conf",
        "D:\\BtSoft\\Server\\panel\\vhost\\nginx\\*.conf", "C:\\phpStudy\\nginx\\conf\\nginx.conf",
        "D:\\phpStudy\\nginx\\conf\\nginx.conf",
        "C:\\phpstudy_pro\\Extensions\\Nginx*\\conf\\nginx.conf",
        "C:\\Program Files\\nginx*\\conf\\nginx.conf",
        "C:\\Program Files (x86)\\nginx*\\conf\\nginx.conf", "C:\\xampp\\nginx\\conf\\nginx.conf",
        "C:\\1panel\\www\\conf.d\\*.conf", "D:\\1panel\\www\\conf.d\\*.conf"})
    out.push_back(p);
  return out;
}

// More than a report: the call may store a new reload command, and the offer it returns decides
// which message is printed.
void reportNginxDetection() {
  agent::ReloadOffer offer = MaybeAutoSetReloadCommand();
  if (offer.nginxFound.empty()) {
    util::printOut(
        "\n[提示] 未在常见位置发现 nginx 可执行文件。如有需要请手动在「设置」配置重载命令。\n");
  } else if (offer.changed) {
    util::printOut(fmt::format(
        "\n[自动配置] 检测到 nginx 可执行文件，已将「默认重载命令」更新为:\n  {}\n", offer.newCmd));
    util::printOut(
        "（之前是默认的 'nginx -s reload' 相对路径，GUI 模式下 PATH 不一定包含 nginx "
        "安装目录，找不到 nginx.exe。）\n");
  } else {
    util::printOut(fmt::format("\n[提示] 检测到 nginx 可执行文件: {}\n", offer.nginxFound));
    util::printOut("（你已自定义重载命令，未自动覆盖。如需替换请去「设置」面板。）\n");
  }
}

namespace {

// The paths are printed as given, with patterns unexpanded, before the search starts.
void scan(const std::string& heading, const std::vector<std::string>& paths) {
  util::printOut(heading);
  for (const auto& p : paths) util::printOut(fmt::format("  - {}\n", p));
  findNginxConfigs(paths);
  reportNginxDetection();
  util::printOut("=== 扫描完成 ===\n");
}

}  // namespace

Status ScanDefaultNginxPaths() {
  auto paths = discoverNginxPaths();
  scan(fmt::format("正在扫描默认 Nginx 配置路径 (共 {} 个候选)...\n", paths.size()), paths);
  return {};
}

Status ScanCustomNginxPaths(const std::vector<std::string>& paths) {
  // Refused before anything is printed or the reload command can be changed.
  if (paths.empty()) return fail("未提供路径");
  scan(fmt::format("正在扫描自定义 Nginx 配置路径 (共 {} 个)...\n", paths.size()), paths);
  return {};
}

// One piece per stretch between blanks: "a b" gives "a" and "b", while two blanks in a row give an
// empty piece between them.
std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    pieces.push_back(text.substr(start, blank == std::string::npos ? blank : blank - start));
    if (blank == std::string::npos) return pieces;
    start = blank + 1;
  }
}

// End of input counts as an empty answer. The certificate table is shown either way, and its
// status alone is returned.
Status FindNginxPathCmd() {
  const std::string answer =
      util::askTrimmed(
          "请输入 Nginx 配置文件路径(如: /etc/nginx/nginx.conf, 多个路径用空格分隔，支持通配*.conf ): \n")
          .value_or("");
  if (answer.empty()) {
    colorLine(Color::Yellow, "目录为空，已跳过");
  } else {
    findNginxConfigs(splitAtBlanks(answer));
    colorLine(Color::Green, "Nginx配置文件查找完成");
  }
  auto s = ShowCertificates();
  if (!s) colorLine(Color::Red, s.error().text());
  return s;
}

}  // namespace korvane::certlist
