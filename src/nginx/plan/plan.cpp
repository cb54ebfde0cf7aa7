/*
 * Builds the exact text change that adds HTTPS to one scanned site, and shows it as a line diff.
 * BuildNginxHTTPPlan first refuses sites, directories, offsets and ports it cannot use, then
 * inserts one piece of text and keeps the whole file before and after. The digests and the plan ID
 * are computed from those two texts, so the texts must be final before them. Nothing is written to
 * disk here.
 */
#include "nginx/plan/plan.h"

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

// Where the separator is "/", a backslash is part of a file name, and the
// slashes written into the configuration would name another file.
bool literalDirectory(const std::string& dir) {
  if (!platform::isAbsolutePath(dir)) return false;
  // The directory ends up inside a double-quoted nginx value, where a quote would end the value
  // and "$" would start a variable.
  if (dir.find_first_of("\"'\r\n;$") != std::string::npos) return false;
  return platform::kPathSep == '\\' || dir.find('\\') == std::string::npos;
}

Result<int> verifyPort(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) {
    if (address.find(':') == std::string::npos)
      return fail("address " + address + ": missing port in address");
    return fail("address " + address + ": invalid host and port");
  }
  const std::string& text = parts->second;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text[0] == '-' ||
      port < 1 || port > 65535 || port == 80)
    return fail(kPlanVerifyPort);
  return port;
}

std::string forwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // The piece after the last LF is added even when empty, so "a\n" gives "a" and "", and empty
  // text gives one empty line.
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Result<NginxPlan> BuildNginxHTTPPlan(const NginxSettings& settings, const NginxSite& site,
                                     const std::string& config, const std::string& certDir) {
  if (site.Mode != "http" || !site.Reason.empty()) return fail(kPlanSiteNotEnabled + site.Reason);
  if (site.ServerNames.size() != 1) return fail(kPlanOneServerName);
  if (!literalDirectory(certDir)) return fail(kPlanCertDir);
  // The offsets must point at the block's "{" in this very text.
  if (util::digestText(config) != site.SourceHash || site.BlockOpen < 0 ||
      static_cast<uint64_t>(site.BlockOpen) >= config.size() ||
      static_cast<uint64_t>(site.BlockEnd) > config.size() ||
      config[static_cast<size_t>(site.BlockOpen)] != '{')
    return fail(kPlanScanChanged);
  auto port = verifyPort(settings.VerifyAddress);
  if (!port) return fail(port.error());

  NginxPlan p;
  p.Site = site;
  p.Settings = settings;
  p.CertPath = cleanPath(platform::joinPath(certDir, "fullchain.pem"));
  p.KeyPath = cleanPath(platform::joinPath(certDir, "privkey.pem"));
  // Begins and ends with a line break, so the inserted lines stay separate from the "{" and from
  // whatever follows it on the same line.
  const std::string insert = fmt::format(
      "\n    # Brisval: locally approved HTTPS binding {}\n    listen {} ssl;\n"
      "    ssl_certificate \"{}\";\n    ssl_certificate_key \"{}\";\n",
      site.BindingID, *port, forwardSlashes(p.CertPath), forwardSlashes(p.KeyPath));
  // Just past the brace: for "server {" at the start of the file BlockOpen is 7 and the text goes
  // in at 8.
  const size_t at = static_cast<size_t>(site.BlockOpen) + 1;
  p.Before = config;
  p.After = config.substr(0, at) + insert + config.substr(at);
  p.BeforeHash = util::digestText(p.Before);
  p.AfterHash = util::digestText(p.After);
  // Depends only on the binding and the two texts, not on CreatedAt, so the same preview made
  // twice has the same ID.
  p.ID = nginxPlanID(site.BindingID, p.Before, p.After);
  p.CreatedAt = platform::now();
  return p;
}

std::string nginxPlanID(const std::string& bindingId, const std::string& before,
                        const std::string& after) {
  std::string joined = bindingId;
  // The zero byte keeps the fields apart; without it "ab" + "c" and "a" + "bc" would give the same
  // digest.
  joined += '\0';
  joined += before;
  joined += '\0';
  joined += after;
  return util::digestText(joined).substr(0, 32);
}

// Walks both texts once and does not search for the shortest difference. That suits a plan, where
// After is Before with text inserted. For "server {", "  listen 80;", "}" the brace line matches,
// five "+" lines follow (four directives or comments and an empty one), then the last two lines
// match.
std::string Diff(const NginxPlan& p) {
  const auto before = splitLines(p.Before);
  const auto after = splitLines(p.After);
  std::string out = "--- " + p.Site.ConfigPath + "\n+++ " + p.Site.ConfigPath + " (HTTPS enabled)";
  auto line = [&out](char mark, std::string_view text) {
    out += '\n';
    out += mark;
    out += text;
  };
  size_t i = 0, j = 0;
  while (i < before.size() && j < after.size()) {
    if (before[i] == after[j]) {
      line(' ', before[i]);
      ++i;
    } else {
      line('+', after[j]);
    }
    ++j;
  }
  // A Before line that matches nothing holds i in place, so the rest of After is marked "+" above
  // and the remaining Before lines follow here as "-". This happens when the block's "{" shares
  // its line with other text.
  for (; i < before.size(); ++i) line('-', before[i]);
  for (; j < after.size(); ++j) line('+', after[j]);
  return out;
}

}  // namespace korvane::nginx
