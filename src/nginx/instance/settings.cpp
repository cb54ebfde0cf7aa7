/*
 * Checks nginx instance settings, loads them from a domain's configuration section and turns them
 * back into command-line flags. Loading collects the four values first and judges them once at the
 * end, so a missing key shows up through validateNginx and not at the read.
 */
#include "nginx/instance/settings.h"

#include <array>
#include <cstring>

#include "config/store.h"
#include "platform/env.h"
#include "tx/server_check.h"
#include "util/strings.h"

namespace korvane::nginx {
namespace {

using platform::env;

std::string readKey(const std::string& section, const char* key) {
  // A failed lookup becomes an empty string here; its error is dropped.
  auto value = config::GetConfig(section, key);
  return value ? *value : std::string();
}

}  // namespace

Status validate(const NginxSettings& s) { return tx::checkServerSettings(s); }

Status validateNginx(const NginxSettings& s) {
  if (s.Prefix.empty())
    return fail("Windows Nginx requires --nginx-prefix set to its actual startup directory");
  return validate(s);
}

Result<DomainNginxSettings> nginxSettings(const std::string& domain) {
  // Domain "example.com" is looked up as section "nginx:example.com".
  const std::string section = kSectionPrefix + domain;
  auto enabled = config::GetConfig(section, "enabled");
  if (!enabled) return fail(enabled.error());
  // The comparison is exact, so "True" or "1" leaves the domain disabled and the other keys
  // unread.
  if (*enabled != "true") return DomainNginxSettings{};
  DomainNginxSettings out;
  out.enabled = true;
  out.settings.Binary = readKey(section, "binary");
  out.settings.Config = readKey(section, "config");
  out.settings.Prefix = readKey(section, "prefix");
  out.settings.VerifyAddress = readKey(section, "verify_address");
  if (auto st = validateNginx(out.settings); !st) return fail(st.error());
  return out;
}

std::string instanceFlags(const NginxSettings& s) {
  std::string flags = "--nginx-binary " + util::shellWord(s.Binary) + " --nginx-config " +
                      util::shellWord(s.Config);
  if (!s.Prefix.empty()) flags += " --nginx-prefix " + util::shellWord(s.Prefix);
  return flags + " --verify-address " + util::shellWord(s.VerifyAddress);
}

}  // namespace korvane::nginx
