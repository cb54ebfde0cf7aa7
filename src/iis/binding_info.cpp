/*
 * Parses the binding text of IIS sites into address, port and host, and checks site and
 * certificate store names. parsedIISBindings skips what is neither http nor https or does not
 * parse, without reporting it, so its result can be shorter than the site's own list but keeps its
 * order.
 */
#include <arpa/inet.h>

#include <charconv>

#include "iis/site_entries.h"
#include "util/strings.h"
#include "util/trim.h"

namespace korvane::iis {
namespace {

bool ipAddress(const std::string& ip) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return util::equalFold(a, b);
}

}  // namespace

// Splits from the right because an IPv6 address contains colons itself. "[::1]:443:Example.com."
// gives host "example.com", port 443 and IP "::1". An empty host is accepted, as in "*:80:".
std::optional<iisBindingAddress> parseIISBindingInformation(std::string_view info) {
  const size_t hostColon = info.rfind(':');
  if (hostColon == std::string_view::npos) return std::nullopt;
  std::string host = util::trimSpace(info.substr(hostColon + 1));
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string_view rest = info.substr(0, hostColon);
  const size_t portColon = rest.rfind(':');
  if (portColon == std::string_view::npos) return std::nullopt;
  const std::string_view portText = rest.substr(portColon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing characters such as "80x", and ec covers text without digits and
  // numbers too large for an int.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
      port > 65535)
    return std::nullopt;
  std::string ip(trimBrackets(rest.substr(0, portColon)));
  // An absent address, as in ":80:", means the same as "*".
  if (ip.empty()) ip = "*";
  if (ip != "*" && !ipAddress(ip)) return std::nullopt;
  return iisBindingAddress{std::move(ip), port, util::lower(host)};
}

std::vector<iisParsedBinding> parsedIISBindings(const iisInventorySite& site) {
  std::vector<iisParsedBinding> out;
  for (const auto& b : site.Bindings) {
    const bool https = equalsIgnoreCase(b.Protocol, "https");
    if (!https && !equalsIgnoreCase(b.Protocol, "http")) continue;
    auto addr = parseIISBindingInformation(b.BindingInformation);
    if (!addr) continue;
    out.push_back({b, std::move(*addr), https});
  }
  return out;
}

bool iisCertStoreSupported(std::string_view store) {
  return equalsIgnoreCase(store, "My") || equalsIgnoreCase(store, "WebHosting");
}

// The limit of 256 counts bytes, not characters. Quotes, the backtick and "$" are refused along
// with wildcards, brackets, line breaks and NUL.
bool iisSiteNameValid(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return name.find_first_of(std::string_view("*?[]'\"`$\r\n\0", 12)) == std::string_view::npos;
}

}  // namespace korvane::iis
