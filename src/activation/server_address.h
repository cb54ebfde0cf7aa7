// Server addresses: the address of one call, the parts the transport needs,
// and which hosts count as this machine.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace korvane::activation {

// Detail of an address the request could not be built from.
struct BadAddress : platform::ErrorDetail {};

struct ServerAddress {
  std::string url;
  std::string scheme;  // "http" or "https"
  std::string host;    // without IPv6 brackets
};

// The server address without its trailing "/" characters, then path.
std::string callAddress(std::string_view apiURL, std::string_view path);
// Fails (with BadAddress) for a malformed address or a scheme other than
// http and https.
Result<ServerAddress> parseServerAddress(const std::string& url);

}  // namespace korvane::activation
