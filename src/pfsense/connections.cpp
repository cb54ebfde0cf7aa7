/*
 * Adds, lists and removes device connections, and looks after the SSH keys and host key
 * fingerprints they use. The ways to add a device check their input, build a section and end in
 * testAndSave, which contacts the device before it writes. What is known of a device is split
 * between its sections in the INI file and a record in the state, and both adding and removing
 * change the INI file first.
 */
#include "pfsense/connections.h"

#include <unistd.h>

#include "config/store.h"
#include "pfsense/device_ops.h"
#include "pfsense/errors.h"
#include "pfsense/sections_file.h"
#include "pfsense/validate.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

// Connection test, section, device record; nothing is written when the
// test fails.
Result<PfSenseAddResult> testAndSave(const Context& ctx, const PfSenseSection& section) {
  auto inv = discoverPfSense(ctx, section);
  if (!inv) return fail("Connection test failed: " + Describe(inv.error()));
  auto existed = writePfSenseSection(section);
  if (!existed) return failWrap("Failed to save pfSense configuration", existed.error());
  PfSenseDevice record;
  record.ScannedAt = rfc3339Local(platform::now());
  record.InsecureTLS = !section.VerifyTLS;
  // The inventory is copied here because the result at the end takes the original by move.
  record.Inv = *inv;
  if (auto st = updatePfSenseState([&](Devices& d) { d[section.Name] = record; }); !st)
    return failWrap("Failed to save pfSense certificate inventory", st.error());
  return PfSenseAddResult{section.Name, section.Label(), *existed, std::move(*inv)};
}

Result<PfSenseAddResult> addSSH(const Context& ctx, const std::string& password,
                                const PfSenseAddOptions& opts) {
  if (auto st = ValidateName(opts.name); !st) return fail(st.error());
  auto target = ParseSSHTarget(opts.ssh);
  if (!target) return fail(target.error());
  const std::string pin = util::trimSpace(opts.hostKey);
  if (auto st = ValidateHostKeyFingerprint(pin); !st) return fail(st.error());
  std::string keyPath = util::trimSpace(opts.key);
  // The default is the path where EnsurePfSenseSSHKey puts the device's key. With password login
  // and no key given, the path stays empty.
  if (keyPath.empty() && !opts.passwordAuth) keyPath = PfSenseSSHKeyPath(opts.name);

  PfSenseSection s;
  s.Name = opts.name;
  s.Transport = kTransportSSH;
  // SSH has no TLS certificate to verify; true keeps testAndSave from recording the device as
  // insecure.
  s.VerifyTLS = true;
  s.HAProxyReload = !opts.noHAProxyReload;
  s.SSH = SSHSettings{target->address, target->user, keyPath, pin, opts.passwordAuth, password};
  return testAndSave(ctx, s);
}

std::string hostName() {
  // The buffer starts zeroed and its last byte is not offered to gethostname, so even a cut name
  // ends in a zero byte.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string out;
  // Spaces and control characters are dropped, so the host part stays one word. The unsigned type
  // matters: as signed values, bytes from 128 up would be negative and fail the comparison.
  for (unsigned char c : std::string(buf))
    if (c > 32 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

// A new key is written as a new file (the agent's, 0600, private) and then
// renamed over the path, so it takes nothing from what stood there: not a
// looser mode, not another owner, not a link's target.
Status writeNewKey(const std::string& path, const std::string& pem) {
  const std::string fresh = path + ".new";
  // A file left by an interrupted run is removed first, so that the key is written to a new file;
  // finding none is the normal case.
  if (auto st = platform::env().removeFile(fresh); !st && !platform::isNotFound(st.error()))
    return st;
  if (auto st = util::replaceAtomic(fresh, pem, 0600); !st) return st;
  // If the rename fails, the old key is still in place. The new file is then removed, and the
  // rename's error is the one returned.
  if (auto st = platform::env().rename(fresh, path); !st) {
    (void)platform::env().removeFile(fresh);
    return st;
  }
  return {};
}

std::string keyComment(const std::string& name) {
  std::string host = hostName();
  // For the name "fw1" on host "gw" this gives "brisval-fw1@gw"; without a usable host name the
  // "@" is left out too.
  return "brisval-" + name + (host.empty() ? "" : "@" + host);
}

}  // namespace

Result<PfSenseAddResult> AddPfSense(const Context& ctx, const std::string& apiKey,
                                    const PfSenseAddOptions& opts) {
  if (auto st = ValidateName(opts.name); !st) return fail(st.error());
  auto url = NormalizeURL(opts.url);
  if (!url) return fail(url.error());
  const std::string key = util::trimSpace(apiKey);
  if (auto st = ValidatePfSenseAPIKey(key); !st) return fail(st.error());
  PfSenseSection s;
  s.Name = opts.name;
  s.Transport = kTransportAPI;
  s.APIURL = *url;
  s.APIKey = key;
  s.VerifyTLS = !opts.insecureSkipVerify;
  s.HAProxyReload = !opts.noHAProxyReload;
  return testAndSave(ctx, s);
}

Result<PfSenseAddResult> AddPfSenseSSH(const Context& ctx, const PfSenseAddOptions& opts) {
  // Password login needs a password, and this entry point has no parameter for one;
  // AddPfSenseSSHPassword has.
  if (opts.passwordAuth) return fail("SSH password must be supplied through the password input");
  return addSSH(ctx, "", opts);
}

Result<PfSenseAddResult> AddPfSenseSSHPassword(const Context& ctx, const std::string& password,
                                               const PfSenseAddOptions& opts) {
  if (!opts.key.empty()) return fail("Password authentication cannot be combined with --key");
  if (auto st = ValidateSSHPassword(password); !st) return fail(st.error());
  // The options are copied to set the flag whatever the caller passed, which also keeps addSSH
  // from filling in a default key path.
  PfSenseAddOptions withPassword = opts;
  withPassword.passwordAuth = true;
  return addSSH(ctx, password, withPassword);
}

std::string PfSenseSSHKeyPath(const std::string& name) {
  return platform::joinPath("config", "pfsense-" + name + ".key");
}

Result<SSHKeyLine> EnsurePfSenseSSHKey(const std::string& name, bool rotate) {
  // The name becomes part of the key's file name, so it is checked before any path is built.
  if (auto st = ValidateName(name); !st) return fail(st.error());
  const std::string path = PfSenseSSHKeyPath(name);
  const std::string comment = keyComment(name);
  // An existing key is kept unless rotate is set, and its public line is then derived from the
  // file. Rotation replaces the key, so a device has to be given the new public line. The flag in
  // the result tells whether the key is new.
  if (rotate || !platform::env().lstat(path)) {
    auto pair = sshOps().generateSSHKey(comment);
    if (!pair) return fail(pair.error());
    if (auto st = platform::env().createDirs(platform::dirName(path), 0700); !st)
      return fail(st.error());
    if (auto st = writeNewKey(path, pair->privatePem); !st) return fail(st.error());
    return SSHKeyLine{pair->publicLine, true};
  }
  auto line = sshOps().authorizedKeyFromFile(path, comment);
  if (!line) return fail(line.error());
  return SSHKeyLine{*line, false};
}

Result<ScannedHostKey> ScanPfSenseHostKey(const Context& ctx, const std::string& address) {
  auto normal = NormalizeSSHAddress(address);
  if (!normal) return fail(normal.error());
  auto key = sshOps().scanHostKey(ctx, *normal);
  if (!key) return fail(key.error());
  return ScannedHostKey{key->fingerprint, key->keyType, *normal};
}

// The address must already be in normal form, as ScanPfSenseHostKey returns it, because saved ones
// are normalised before the comparison. Several sections may share an address if their
// fingerprints agree. An empty result means that no section matched.
Result<std::string> SavedPfSenseHostKey(const std::string& address) {
  auto doc = loadPfSenseINI();
  if (!doc) return fail(doc.error());
  std::string pin;
  for (const auto& s : doc->sections()) {
    if (deviceNameOf(s.name).empty()) continue;
    const config::IniKey* transport = s.find("transport");
    if (!transport || util::trimSpace(transport->value) != kTransportSSH) continue;
    const config::IniKey* addr = s.find("ssh_address");
    auto normal = NormalizeSSHAddress(addr ? addr->value : "");
    if (!normal || *normal != address) continue;
    const config::IniKey* key = s.find("ssh_host_key");
    const std::string found = key ? util::trimSpace(key->value) : std::string();
    if (!ValidateHostKeyFingerprint(found))
      return fail("Saved pfSense device fingerprint is invalid; review the local connection configuration");
    if (!pin.empty() && pin != found)
      return fail("Conflicting saved pfSense device fingerprints; review the local connection configuration");
    pin = found;
  }
  return pin;
}

Result<std::vector<PfSenseSummary>> ListPfSense() {
  auto sections = LoadSections(config::kConfigFile);
  if (!sections) return fail(sections.error());
  // Without the state every device would show an empty table, as if it held
  // no certificates.
  auto devices = readPfSenseState();
  // An unreadable state is let through only when there is no valid section, since the loop over
  // valid sections is the one place that uses devices.
  if (!devices && !sections->valid.empty())
    return failWrap("Cannot read the pfSense state", devices.error());
  std::vector<PfSenseSummary> out;
  for (const auto& s : sections->valid) {
    PfSenseSummary sum;
    sum.Name = s.Name;
    sum.URL = s.Label();
    sum.VerifyTLS = s.VerifyTLS;
    sum.HAProxyReload = s.HAProxyReload;
    if (auto it = devices->find(s.Name); it != devices->end()) sum.Device = it->second;
    if (auto refs = LoadTargetRefIDs(config::kConfigFile, s.Name)) sum.Approved = std::move(*refs);
    out.push_back(std::move(sum));
  }
  // Sections that could not be read are listed too, after the valid ones, with just their name and
  // error.
  for (const auto& e : sections->invalid) {
    PfSenseSummary sum;
    sum.Name = e.Name;
    sum.ConfigError = e.Err.text();
    out.push_back(std::move(sum));
  }
  return out;
}

Status RemovePfSense(const std::string& name) {
  if (auto st = ValidateName(name); !st) return st;
  auto doc = loadPfSenseINI();
  if (!doc) return fail(doc.error());
  const config::IniSection* device = doc->section(deviceSectionName(name));
  // Either section is enough to go on, so targets left without a device section can still be
  // removed.
  if (!device && !doc->section(targetsSectionName(name)))
    return fail("pfSense " + util::quoteText(name) + " not found");
  if (device) {
    auto parsed = parseSection(*device, name);
    // Only a key at the device's default path is deleted; a key file the user named elsewhere
    // stays.
    if (parsed && parsed->Transport == kTransportSSH &&
        parsed->SSH.KeyPath == PfSenseSSHKeyPath(name)) {
      // The key goes before the sections: if deleting it fails, the section still names it and the
      // removal can be repeated. A key that is already gone is no error.
      auto st = platform::env().removeFile(parsed->SSH.KeyPath);
      if (!st && !platform::isNotFound(st.error()))
        return failWrap("Failed to delete SSH private key", st.error());
    }
  }
  auto st = updatePfSenseINI([&](config::IniDocument& d) -> Status {
    d.removeSection(deviceSectionName(name));
    d.removeSection(targetsSectionName(name));
    return {};
  });
  if (!st) return st;
  return updatePfSenseState([&](Devices& d) { d.erase(name); });
}

}  // namespace korvane::pfsense
