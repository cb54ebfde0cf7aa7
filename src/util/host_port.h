// "host:port" text split into its two parts, for addresses the agent is
// given (TLS check addresses, listen addresses).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::util {

// "host:port", or "[host]:port" for an IPv6 host; no other colon in the
// host. The port may be empty.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace korvane::util
