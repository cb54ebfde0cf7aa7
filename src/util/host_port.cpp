/*
 * Splits at the colon after "]" for a bracketed host, otherwise at the last colon, and refuses
 * text that could be read in two ways.
 */
#include "util/host_port.h"

namespace korvane::util {

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:443" close is 4, so the host is "::1" and the port "443".
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // A second colon means an unbracketed IPv6 address, where "::1:443" would be ambiguous.
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace korvane::util
