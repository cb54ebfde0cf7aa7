/*
 * Reduces the direct children of a server block to a few facts and judges from them.
 * analyzeServerBlock collects names, certificate paths, listens, redirects and includes in one
 * pass; blockModeAndReason then turns these into a mode and, where automatic change is ruled out,
 * a reason. The listen methods answer narrower questions from the same collected lines.
 */
#include "nginx/discovery/block_facts.h"

#include <sstream>

#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

std::string joinWords(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Padding both sides with spaces makes only whole words match: "443 ssl" holds "ssl", "443 sslx"
// does not. It relies on single spaces between words, as joinWords writes them.
bool hasWord(const std::string& line, std::string_view word) {
  return (" " + line + " ").find(" " + std::string(word) + " ") != std::string::npos;
}

// The arguments are pattern, replacement and an optional flag. With only two, the last is the
// replacement itself, and its scheme decides.
bool isRedirectingRewrite(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& flag = args.back();
  const std::string& to = args[1];
  return flag == "redirect" || flag == "permanent" || to.starts_with("http://") ||
         to.starts_with("https://") || to.starts_with("$scheme://");
}

bool isStandardHTTPListen(const std::string& addr) {
  return addr == "80" || addr == "*:80" || addr == "0.0.0.0:80" || addr == "[::]:80";
}

}  // namespace

bool isRedirectCode(const std::string& code) {
  return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

bool blockFacts::listensTLS() const {
  for (const auto& line : listenLines) {
    auto w = words(line);
    if (w.empty()) continue;
    // Port 443 counts even without the ssl word. "*:8443" does not match, since the colon must
    // stand right before 443.
    if (hasWord(line, "ssl") || w[0] == "443" || w[0].ends_with(":443")) return true;
  }
  return false;
}

bool blockFacts::listensIPv6Port80() const {
  for (const auto& addr : listenAddrs)
    if (addr.starts_with("[") && listensOnPort80(addr)) return true;
  return false;
}

bool blockFacts::acmeEligibleListen() const {
  // Without a listen directive nginx uses port 80 by default when started with superuser rights.
  if (listenAddrs.empty()) return true;
  for (const auto& addr : listenAddrs)
    if (listensOnPort80(addr)) return true;
  return false;
}

blockFacts analyzeServerBlock(const NginxSettings& s, const std::vector<nginxNode>& children) {
  const std::string sitesDir = platform::joinPath(nginxManagedDir(s), "sites");
  blockFacts f;
  // Starts true and is cleared by the first directive of another kind; the end of the function
  // also demands a real redirect. So listen, server_name and "return 301" give true, while "return
  // 404" gives false.
  f.redirectOnly = true;
  auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (const auto& n : children) {
    bool keepsRedirectOnly = n.name == "server_name" || n.name == "listen" || n.name == "return";
    if (n.name == "server_name") {
      append(f.serverNames, n.args);
    } else if (n.name == "ssl_certificate") {
      append(f.certPaths, n.args);
    } else if (n.name == "ssl_certificate_key") {
      append(f.keyPaths, n.args);
    } else if (n.name == "listen") {
      f.listenLines.push_back(joinWords(n.args));
      if (!n.args.empty()) f.listenAddrs.push_back(n.args[0]);
    } else if (n.name == "return") {
      f.hasReturn = true;
      if (!n.args.empty() && isRedirectCode(n.args[0])) f.redirects = true;
    } else if (n.name == "rewrite") {
      // A rewrite can set redirects, but it still clears redirectOnly below, as the block is then
      // more than a plain return.
      if (isRedirectingRewrite(n.args)) f.redirects = true;
    } else if (n.name == "include") {
      // An include of the agent's own snippet is known content, so it neither sets serverInclude
      // nor spoils redirectOnly.
      if (n.args.size() == 1 && isManagedInclude(sitesDir, n.args[0])) {
        f.managedIncludePath = cleanPath(nativeSeparators(n.args[0]));
        keepsRedirectOnly = true;
      } else {
        f.serverInclude = true;
      }
    }
    if (!keepsRedirectOnly) f.redirectOnly = false;
  }
  f.redirectOnly = f.redirectOnly && f.redirects;
  return f;
}

std::pair<std::string, std::string> blockModeAndReason(const blockFacts& f) {
  std::string mode = "http";
  for (const auto& line : f.listenLines)
    if (hasWord(line, "ssl")) mode = "https";
  // A certificate or key path alone makes the block "https", even when no listen line says ssl.
  if (!f.certPaths.empty() || !f.keyPaths.empty()) mode = "https";
  if (f.redirectOnly && mode == "http") return {"redirect", kReasonRedirectOnly};
  std::string reason;
  if (f.serverInclude) {
    reason = kReasonServerInclude;
  } else if (f.certPaths.size() > 1 || f.keyPaths.size() > 1) {
    reason = kReasonManyCertPairs;
  }
  if (mode == "http") {
    // A custom listen replaces a reason found above. "listen 443" without ssl or certificates ends
    // here: mode "http" with the custom-listen reason.
    for (const auto& addr : f.listenAddrs)
      if (!isStandardHTTPListen(addr)) reason = kReasonCustomListen;
  }
  return {mode, reason};
}

}  // namespace korvane::nginx
