// One JSON POST over libcurl: a new handle per call, redirects never
// followed, the reply read up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::activation {

struct PostRequest {
  std::string url;
  std::string body;
  std::string token;  // empty: no "X-Mirvo-Token" header
  std::chrono::seconds timeout{10};
  size_t okLimit = 0;     // bytes of a 200 reply kept
  size_t errorLimit = 0;  // bytes of any other reply kept
};

struct PostReply {
  long status = 0;
  std::string body;        // at most the limit for the status
  bool overLimit = false;  // more came than the limit; reading stopped there
  std::optional<Error> readError;  // the body broke off after the headers
};

// Fails only when no answer arrived (transport failure) or the address is
// unusable (the error then carries BadAddress).
Result<PostReply> postJson(const PostRequest& request);

// A CA bundle to verify the server against instead of the system's roots;
// empty for the system's. Tests point it at their own CA.
extern platform::Hook<std::string()> trustedRootsFile;

}  // namespace korvane::activation
