/*
 * Converts a pfSense device section of the INI file to a PfSenseSection and back, and builds or
 * takes apart the section names. parseSection reads the reload flag, then branches on the
 * transport: API settings are read in place, SSH settings by parseSSHSettings. Errors gain the
 * full section name on the way out, so a caller handling several devices can tell them apart.
 * RenderSection writes the keys that the parser reads for the same transport.
 */
#include "pfsense/section.h"

#include <array>

#include "pfsense/validate.h"
#include "util/quote.h"
#include "util/token.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

// The INI reader's boolean words ("Y" and "N" are not among them).
Result<bool> readBool(const config::IniSection& s, std::string_view key, bool absent) {
  // A missing key and a blank value both give the caller's default; a word outside the two lists
  // is an error, not false. The match is exact, so "on" passes and "oN" fails.
  const config::IniKey* k = s.find(key);
  const std::string v = k ? util::trimSpace(k->value) : std::string();
  if (v.empty()) return absent;
  static constexpr std::array kTrue = {"1", "t", "T", "y", "on", "On", "ON", "yes", "Yes",
                                       "YES", "true", "True", "TRUE"};
  static constexpr std::array kFalse = {"0", "f", "F", "n", "no", "No", "NO", "off", "Off",
                                        "OFF", "false", "False", "FALSE"};
  for (const char* w : kTrue)
    if (v == w) return true;
  for (const char* w : kFalse)
    if (v == w) return false;
  return fail("invalid " + std::string(key) + " " + util::quoteText(v) + " (want true/false)");
}

std::string raw(const config::IniSection& s, std::string_view key) {
  const config::IniKey* k = s.find(key);
  return k ? k->value : std::string();
}

std::string trimmed(const config::IniSection& s, std::string_view key) {
  return util::trimSpace(raw(s, key));
}

std::string stripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Stops at the first bad setting. Password and key are exclusive: the flag ssh_password_auth
// chooses one, and a leftover of the other is refused instead of ignored.
Result<SSHSettings> parseSSHSettings(const config::IniSection& s) {
  SSHSettings ssh;
  auto address = NormalizeSSHAddress(raw(s, "ssh_address"));
  if (!address) return failWrap("ssh_address", address.error());
  ssh.Address = *address;
  ssh.User = trimmed(s, "ssh_user");
  if (auto st = ValidateSSHUser(ssh.User); !st) return failWrap("ssh_user", st.error());
  ssh.KeyPath = trimmed(s, "ssh_key");
  auto passwordAuth = readBool(s, "ssh_password_auth", false);
  if (!passwordAuth) return fail(passwordAuth.error());
  ssh.PasswordAuth = *passwordAuth;
  const std::string stored = raw(s, "ssh_password_b64");
  if (ssh.PasswordAuth) {
    if (!ssh.KeyPath.empty()) return fail("password authentication cannot include ssh_key");
    auto password = util::base64Decode(stored);
    // The message leaves out the stored text, so the encoded password does not end up in an error.
    if (!password) return fail("invalid stored SSH password encoding");
    if (auto st = ValidateSSHPassword(*password); !st) return fail(st.error());
    ssh.Password = std::move(*password);
  } else {
    if (ssh.KeyPath.empty()) return fail("missing ssh_key");
    if (!stored.empty()) return fail("stored password requires ssh_password_auth");
  }
  ssh.HostKey = trimmed(s, "ssh_host_key");
  if (auto st = ValidateHostKeyFingerprint(ssh.HostKey); !st)
    return failWrap("ssh_host_key", st.error());
  return ssh;
}

Result<PfSenseSection> parseBody(const config::IniSection& s, std::string_view name) {
  const std::string prefix = deviceSectionName(name);
  PfSenseSection out;
  out.Name = name;
  // Read before the transport is known because it applies to both.
  auto reload = readBool(s, "haproxy_reload", true);
  if (!reload) return failWrap(prefix, reload.error());
  out.HAProxyReload = *reload;
  const std::string transport = trimmed(s, "transport");
  // An absent transport means the API, which is also how RenderSection writes one: it sets no
  // transport key there. Any ssh_ keys in such a section are not looked at.
  if (transport.empty() || transport == kTransportAPI) {
    out.Transport = kTransportAPI;
    out.APIURL = stripTrailingSlashes(raw(s, "api_url"));
    // The key is taken exactly as the INI reader gives it, without trimming.
    out.APIKey = raw(s, "api_key");
    if (raw(s, "api_url").empty()) return fail(prefix + ": missing api_url");
    if (out.APIKey.empty()) return fail(prefix + ": missing api_key");
    auto verify = readBool(s, "verify_tls", true);
    if (!verify) return failWrap(prefix, verify.error());
    out.VerifyTLS = *verify;
    return out;
  }
  if (transport != kTransportSSH)
    return fail(prefix + ": invalid transport " + util::quoteText(transport) +
                " (want api or ssh)");
  auto ssh = parseSSHSettings(s);
  if (!ssh) return failWrap(prefix, ssh.error());
  out.Transport = kTransportSSH;
  out.VerifyTLS = true;
  out.SSH = std::move(*ssh);
  return out;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string PfSenseSection::Label() const {
  if (Transport == kTransportSSH) return "ssh://" + SSH.User + "@" + SSH.Address;
  return APIURL;
}

std::string deviceSectionName(std::string_view name) {
  return std::string(kSectionPrefix) + std::string(name);
}

std::string targetsSectionName(std::string_view name) {
  return deviceSectionName(name) + std::string(kTargetsSuffix);
}

// The suffix test keeps approvals sections from passing as devices: "third.pfsense.fw1" gives
// "fw1", while "third.pfsense.fw1.targets" gives an empty name. A device name therefore cannot
// itself end in ".targets".
std::string deviceNameOf(std::string_view sectionName) {
  if (!sectionName.starts_with(kSectionPrefix) || sectionName.ends_with(kTargetsSuffix)) return {};
  return std::string(sectionName.substr(kSectionPrefix.size()));
}

Result<PfSenseSection> parseSection(const config::IniSection& section, std::string_view name) {
  return parseBody(section, name);
}

void RenderSection(config::IniDocument& doc, const PfSenseSection& s) {
  const std::string name = deviceSectionName(s.Name);
  // The old section goes first so that no key of the other transport stays behind. After a change
  // from key to password, a surviving ssh_key would make parseSSHSettings refuse the section.
  doc.removeSection(name);
  config::IniSection& out = doc.sectionOrAdd(name);
  if (s.Transport == kTransportSSH) {
    out.set("transport", kTransportSSH);
    out.set("ssh_address", s.SSH.Address);
    out.set("ssh_user", s.SSH.User);
    if (s.SSH.PasswordAuth) {
      out.set("ssh_password_auth", "true");
      // Base64 lets the password hold characters that INI syntax would take as its own;
      // parseSSHSettings decodes it.
      out.set("ssh_password_b64", util::base64Encode(s.SSH.Password));
    } else {
      out.set("ssh_key", s.SSH.KeyPath);
    }
    out.set("ssh_host_key", s.SSH.HostKey);
    out.set("haproxy_reload", boolText(s.HAProxyReload));
    return;
  }
  out.set("api_url", s.APIURL);
  out.set("api_key", s.APIKey);
  out.set("verify_tls", boolText(s.VerifyTLS));
  out.set("haproxy_reload", boolText(s.HAProxyReload));
}

}  // namespace korvane::pfsense
