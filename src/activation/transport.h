// One JSON POST to the server over the HTTP client; the address is checked
// first, so a malformed one fails with BadAddress.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"
#include "util/http_client.h"

namespace korvane::activation {

struct PostRequest {
  std::string url;
  std::string body;
  std::string token;  // empty: no "X-Mirvo-Token" header
  std::chrono::seconds timeout{10};
  size_t okLimit = 0;     // bytes of a 200 reply kept
  size_t errorLimit = 0;  // bytes of any other reply kept
};

// Fails only when no answer arrived (transport failure) or the address is
// unusable (the error then carries BadAddress). The calling thread's stop
// (platform::threadStop) ends the exchange, which then fails with Stopped.
Result<util::HttpReply> postJson(const PostRequest& request);

// A CA bundle to verify the server against instead of the system's roots;
// empty for the system's. Tests point it at their own CA.
extern platform::Hook<std::string()> trustedRootsFile;

// The time limit a call gets from its own: unchanged, except in tests that
// would otherwise wait the whole production limit.
extern platform::Hook<std::chrono::milliseconds(std::chrono::milliseconds)> callTimeLimit;

}  // namespace korvane::activation
