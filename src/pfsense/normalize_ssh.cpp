// NormalizeSSHAddress: host and port of an SSH connection, the port a
// number or a service name the system knows.
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "pfsense/validate.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

struct HostPort {
  std::string host, port;
};

// Host and port as a generic host:port splitter finds them; none when the
// port is missing or the colons are ambiguous.
std::optional<HostPort> splitHostPort(std::string_view s) {
  // The last colon is the candidate. A bare IPv6 address such as "fe80::1" still has a colon in
  // its host part and so gives none.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    // The closing bracket must stand right before the last colon: in "[::1]:22" they are at 4 and
    // 5, while in "[::1]" the last colon is at 2, inside the brackets, so no port is found.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = s.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos)
    return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool validPort(const std::string& port) {
  if (port.empty()) return false;
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Only a number that uses up the whole text is judged here. Anything else, such as "ssh" or
  // "22x", is looked up as a TCP service name.
  if (ec == std::errc() && end == port.data() + port.size()) return n >= 1 && n <= 65535;
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return false;
  // s_port is in network byte order.
  int number = ntohs(static_cast<uint16_t>(found->s_port));
  return number >= 1 && number <= 65535;
}

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> NormalizeSSHAddress(std::string_view raw) {
  const std::string text = util::trimSpace(raw);
  if (text.empty() || text.find_first_of(" \t\r\n/\\@?#") != std::string::npos)
    return fail("Invalid SSH address; use an address such as 192.168.1.1:22");
  HostPort hp;
  if (auto split = splitHostPort(text)) {
    hp = std::move(*split);
  } else {
    // No port found, so 22 applies: "fe80::1" and "[fe80::1]" both end as "[fe80::1]:22". A
    // trailing colon, as in "host:", does not come here; it splits into an empty port, which
    // validPort refuses.
    hp = HostPort{std::string(trimBrackets(text)), "22"};
  }
  if (hp.host.empty() || hp.host.find('[') != std::string::npos)
    return fail("SSH address is missing a hostname or IP address");
  if (!validPort(hp.port)) return fail("Invalid SSH port");
  if (hp.host.find(':') != std::string::npos) return "[" + hp.host + "]:" + hp.port;
  // A service name is checked but not replaced by its number: "host:ssh" stays as written.
  return hp.host + ":" + hp.port;
}

}  // namespace korvane::pfsense
