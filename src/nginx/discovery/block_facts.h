// What one server block says about itself (its direct children only) and
// the mode and reason that decide whether the agent may change it alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nginx/parse/config_parser.h"
#include "nginx/instance/settings.h"

namespace korvane::nginx {

inline constexpr const char* kReasonRedirectOnly =
    "该 server 块只做跳转（return 30x），请启用跳转目标所在的站点";
inline constexpr const char* kReasonServerInclude =
    "server 级 include 可能包含监听或证书指令，请先在本机明确绑定";
inline constexpr const char* kReasonManyCertPairs = "多个证书对需要手动选择，不能自动改写";
inline constexpr const char* kReasonCustomListen =
    "仅自动启用标准 80 端口站点；自定义监听请先手动配置";
inline constexpr const char* kReasonHTTPSExists = "同一域名已有 HTTPS 站点，请改为接管该站点";

struct blockFacts {
  std::vector<std::string> serverNames, certPaths, keyPaths;
  std::vector<std::string> listenLines;  // each listen's arguments joined by one space
  std::vector<std::string> listenAddrs;  // each listen's first argument
  bool serverInclude = false;
  std::string managedIncludePath;
  bool hasReturn = false;
  bool redirects = false;
  bool redirectOnly = false;

  bool listensTLS() const;
  bool listensIPv6Port80() const;
  bool acmeEligibleListen() const;
};

blockFacts analyzeServerBlock(const NginxSettings& s, const std::vector<nginxNode>& children);
// (mode, reason): mode "http", "https" or "redirect"; reason empty when the
// block may be changed automatically.
std::pair<std::string, std::string> blockModeAndReason(const blockFacts& f);

bool isRedirectCode(const std::string& code);

}  // namespace korvane::nginx
