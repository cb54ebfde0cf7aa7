/*
 * Turns a stored inventory into one entry for each site and usable host name, and derives the ids
 * that name them. iisEntries first gathers facts across the whole inventory, then walks the sites,
 * where iisEntry combines the parsed bindings with those facts. An entry is made even when
 * something blocks deployment: Reason tells the block, and only an entry without one can be
 * eligible for HTTP-01. Nothing is kept between calls.
 */
#include "iis/site_entries.h"

#include <algorithm>
#include <map>
#include <set>

#include "agent/service_bindings.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/paths.h"

namespace korvane::iis {
namespace {

using std::string;

string digestPrefix(std::string_view text, size_t n) { return util::digestText(text).substr(0, n); }

// Changes only A to Z, so the bytes of a UTF-8 name pass through as they are, whatever the locale.
string asciiLower(std::string_view s) {
  string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At most n bytes, never inside a UTF-8 character.
string truncateRunes(std::string_view s, size_t n) {
  // When the first byte cut off is a continuation byte (10xxxxxx), the cut moves back to the start
  // of its character. With n = 64 and a three-byte character at bytes 63 to 65, 63 bytes are kept.
  if (s.size() <= n) return string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return string(s.substr(0, n));
}

string addressKey(const iisBindingAddress& a) { return a.IP + ":" + std::to_string(a.Port); }

struct SiteFacts {
  std::map<string, int> httpsPerAddress;   // "IP:port" -> https bindings on it
  std::map<string, string> httpsHostSite;  // host -> site with an https binding on 443
};

// Counts https bindings with and without SNI alike. When several sites have one host on 443, the
// last in the inventory is remembered.
SiteFacts siteFacts(const iisInventory& inv) {
  SiteFacts f;
  for (const auto& site : inv.Sites)
    for (const auto& b : parsedIISBindings(site)) {
      if (!b.https) continue;
      ++f.httpsPerAddress[addressKey(b.Address)];
      if (!b.Address.Host.empty() && b.Address.Port == 443) f.httpsHostSite[b.Address.Host] = site.Name;
    }
  return f;
}

// The central store bit (2) is tested before the SNI bit (1). Flags 0 on "*:443" beside another
// https binding there give a count of 2 and the shared-address reason; alone, the count is 1, the
// binding itself, and the plain no-SNI reason follows. An empty text means nothing blocks.
string httpsReason(const iisParsedBinding& b, const SiteFacts& facts) {
  const int64_t flags = b.Binding.SslFlags;
  if (flags & 2) return kReasonCCS;
  if (!(flags & 1)) {
    auto it = facts.httpsPerAddress.find(addressKey(b.Address));
    return it != facts.httpsPerAddress.end() && it->second > 1 ? kReasonSharedNoSNI : kReasonNoSNI;
  }
  if (b.Address.IP != "*" && b.Address.IP != "127.0.0.1") return kReasonFixedIP;
  if (!b.Binding.CertFound || !iisCertStoreSupported(b.Binding.CertificateStoreName))
    return kReasonCertStore;
  return "";
}

// The wildcard test stands before the general host check so that "*.example.com" gets a reason of
// its own.
string siteOrHostReason(const iisInventorySite& site, const string& host) {
  if (!iisSiteNameValid(site.Name)) return kReasonSiteName;
  if (host.find('*') != string::npos) return kReasonWildcard;
  if (!agent::localDomainValid(host)) return kReasonHostName;
  if (asciiLower(site.State) == "stopped") return kReasonStopped;
  return "";
}

// The first binding of the kind for the host on the port, else the first.
const iisParsedBinding* pick(const std::vector<iisParsedBinding>& bindings, const string& host,
                             bool https, int port) {
  const iisParsedBinding* first = nullptr;
  for (const auto& b : bindings) {
    if (b.https != https || b.Address.Host != host) continue;
    if (b.Address.Port == port) return &b;
    if (!first) first = &b;
  }
  return first;
}

string probeAddress(const iisBindingAddress& a) {
  if (a.IP == "*") return "127.0.0.1:80";
  if (a.IP.find(':') != string::npos) return "[" + a.IP + "]:80";
  return a.IP + ":80";
}

iisSiteEntry iisEntry(const iisInventorySite& site, const std::vector<iisParsedBinding>& bindings,
                      const string& host, const std::vector<string>& hosts, const SiteFacts& facts,
                      const DirExists& dirExists) {
  iisSiteEntry e;
  e.BindingID = iisBindingID(site.Name, host);
  e.BlockID = iisBlockID(site.Name, host);
  e.Site = site.Name;
  e.Host = host;
  e.ServerNames = hosts;
  if (platform::isAbsolutePath(site.PhysicalPath)) e.PhysicalPath = util::cleanPath(site.PhysicalPath);
  for (const auto& b : bindings)
    if (b.Address.Host == host)
      e.Listens.push_back(truncateRunes(asciiLower(b.Binding.Protocol) + " " + b.Binding.BindingInformation,
                                        kMaxListenBytes));

  string candidate;
  // pick may return another port, so the entry can describe https on 8443 when there is none on
  // 443.
  if (const auto* https = pick(bindings, host, true, 443)) {
    e.HTTPS = true;
    e.IP = https->Address.IP;
    e.Port = https->Address.Port;
    e.CertStore = https->Binding.CertificateStoreName;
    if (https->Binding.CertFound) {
      e.CertNotAfter = https->Binding.CertNotAfter;
      e.CertIssuer = https->Binding.CertIssuer;
    }
    candidate = httpsReason(*https, facts);
  } else if (auto it = facts.httpsHostSite.find(host);
             it != facts.httpsHostSite.end() && it->second != site.Name) {
    candidate = kReasonOtherSite;
  }
  // pick falls back to another port, but HTTP-01 validation starts on port 80, so the port is
  // tested again.
  if (const auto* http = pick(bindings, host, false, 80); http && http->Address.Port == 80)
    e.HTTPProbe = probeAddress(http->Address);

  // A reason about the site or host hides one about the https binding.
  e.Reason = siteOrHostReason(site, host);
  if (e.Reason.empty()) e.Reason = candidate;
  // dirExists stands last, so the folder is looked up only when everything else allows HTTP-01.
  e.AcmeHTTPEligible = e.Reason.empty() && !e.HTTPProbe.empty() && !e.PhysicalPath.empty() &&
                       dirExists(e.PhysicalPath);
  return e;
}

}  // namespace

string iisBindingID(std::string_view site, std::string_view host) {
  return digestPrefix("iis-binding|" + string(site) + "|" + string(host), 32);
}

string iisBlockID(std::string_view site, std::string_view host) {
  return digestPrefix("iis|" + string(site) + "|" + string(host), 32);
}

// The length is given because the text holds a NUL, where a plain C string would end.
string iisInstanceID() { return digestPrefix(string("iis\0local", 9), 24); }

string iisServiceBindingID(std::string_view site, std::string_view ip, int64_t port,
                           std::string_view domain) {
  string text = "iis";
  text += '\0';
  text += site;
  text += '\0';
  text += ip;
  text += std::to_string(port);
  text += '\0';
  text += domain;
  return digestPrefix(text, 32);
}

platform::Hook<bool(const string& path)> iisDirExists{[](const string& path) {
  auto info = platform::env().stat(path);
  return info && info->type == platform::FileType::Directory;
}};

iisEntryList iisEntries(const iisInventory& inv, const DirExists& dirExists) {
  iisEntryList out;
  // Taken before the loop because a host's https binding may belong to a site that comes later.
  const SiteFacts facts = siteFacts(inv);
  for (const auto& site : inv.Sites) {
    const auto bindings = parsedIISBindings(site);
    std::vector<string> hosts;
    std::set<string> seen;
    for (const auto& b : bindings) {
      const string& h = b.Address.Host;
      // insert tells whether the host is new, so a host with an http and an https binding gives
      // one entry.
      if (util::isPlaceholderServerName(h) || !seen.insert(h).second) continue;
      hosts.push_back(h);
    }
    if (!bindings.empty() && hosts.empty()) out.sitesWithoutHosts.push_back(site.Name);
    for (const auto& h : hosts) out.entries.push_back(iisEntry(site, bindings, h, hosts, facts, dirExists));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const iisSiteEntry& a, const iisSiteEntry& b) { return a.BindingID < b.BindingID; });
  std::sort(out.sitesWithoutHosts.begin(), out.sitesWithoutHosts.end());
  return out;
}

}  // namespace korvane::iis
