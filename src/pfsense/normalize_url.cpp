// NormalizeURL: the REST base URL of a connection, parsed the way a generic
// URL parser splits scheme, authority, path, query and fragment.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "pfsense/validate.h"
#include "util/trim.h"

namespace korvane::pfsense {
namespace {

constexpr const char* kInvalid = "Invalid pfSense URL; use a URL such as https://192.168.1.1";

struct Url {
  std::string scheme;  // lower case
  // Set when the scheme is followed by something other than "/", as in "https:host"; host and path
  // then stay empty.
  bool opaque = false;
  bool userinfo = false;
  std::string host;  // host and port as written
  std::string path, query, fragment;
  bool hasQuery = false, hasFragment = false;
};

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The scheme before the first ":", or none when a character that cannot
// belong to a scheme comes first.
Result<std::string> takeScheme(std::string_view& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') {
      if (i == 0) return fail("missing protocol scheme");
      std::string scheme(s.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      s.remove_prefix(i + 1);
      return scheme;
    }
    if (!schemeChar(s[i], i == 0)) return std::string();
  }
  return std::string();
}

// The port after the host must be digits; a bracketed host must close.
Status checkHostPort(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("invalid port after host");
    port = after.empty() ? after : after.substr(1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  // Also true for an empty port, so a host without one passes. The range is checked later, in
  // NormalizeURL.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("invalid port");
  return {};
}

Result<Url> parseUrl(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
    return fail("invalid control character in URL");
  Url u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  auto scheme = takeScheme(s);
  if (!scheme) return fail(scheme.error());
  u.scheme = *scheme;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (!u.scheme.empty() && !s.starts_with('/')) {
    u.opaque = true;
    return u;
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    // The last "@" ends the user part, so "a@b@host" has the host "host". It must be removed
    // before checkHostPort, which would otherwise take a password after ":" for a port when the
    // host has none.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = checkHostPort(authority); !st) return fail(st.error());
    u.host = authority;
  }
  u.path = s;
  return u;
}

// The host without its port, brackets removed.
std::string_view hostName(std::string_view host) {
  // Relies on checkHostPort having found the closing bracket. In "[::1]:8443" it is at 4, so the
  // three characters "::1" are taken.
  if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.rfind(':'));
}

std::string_view portOf(std::string_view host) {
  // Without brackets the first colon counts, whereas hostName uses the last. An IPv6 address
  // without brackets, "fe80::1", thus gives the port ":1", which is not a number, and NormalizeURL
  // refuses it.
  size_t from = host.starts_with('[') ? host.find(']') : 0;
  auto colon = host.find(':', from);
  return colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
}

}  // namespace

Result<std::string> NormalizeURL(std::string_view raw) {
  const std::string text = util::trimSpace(raw);
  // Empty input and every parse error end in the same general message; the specific texts from
  // parseUrl are not passed on.
  auto u = text.empty() ? Result<Url>(fail(kInvalid)) : parseUrl(text);
  if (!u) return fail(kInvalid);
  if (u->scheme != "https")
    return fail("pfSense URL must use https://; API keys cannot be sent over plaintext HTTP");
  if (u->userinfo) return fail("pfSense URL cannot contain a username or password");
  if (u->hasQuery || u->hasFragment || u->opaque || !(u->path.empty() || u->path == "/"))
    return fail("pfSense URL must contain only scheme, host and port, without a path or query");
  std::string_view name = hostName(u->host);
  if (name.empty() || name.find_first_of(" \t\r\n/\\") != std::string_view::npos)
    return fail("pfSense URL is missing a hostname or IP address");
  if (std::string_view port = portOf(u->host); !port.empty()) {
    unsigned long n = 0;
    // The digits are already checked; this catches 0, values above 65535 and numbers too large for
    // the type.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return fail("Invalid pfSense URL port");
  }
  return "https://" + u->host;
}

}  // namespace korvane::pfsense
