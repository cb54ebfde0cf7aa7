/*
 * Translates a PostRequest into a request of the HTTP client. Both hooks are asked on each call,
 * so a replaced hook takes effect with the next exchange.
 */
#include "activation/transport.h"

#include "activation/server_address.h"
#include "platform/cancel.h"

namespace korvane::activation {

platform::Hook<std::string()> trustedRootsFile([] { return std::string(); });
platform::Hook<std::chrono::milliseconds(std::chrono::milliseconds)> callTimeLimit(
    [](std::chrono::milliseconds limit) { return limit; });

Result<util::HttpReply> postJson(const PostRequest& request) {
  // The parsed parts are not used further; this step rejects an unusable address before any
  // exchange starts.
  auto target = parseServerAddress(request.url);
  if (!target) return fail(std::move(target.error()));
  util::HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  http.headers.push_back("Content-Type: application/json");
  if (!request.token.empty()) http.headers.push_back("X-Mirvo-Token: " + request.token);
  http.body = request.body;
  http.timeout = callTimeLimit(request.timeout);
  http.okLimit = request.okLimit;
  http.errorLimit = request.errorLimit;
  http.caFile = trustedRootsFile();
  // The stop message takes the address from request because http has been moved away.
  return util::httpRequestUntilStop(std::move(http), [&] {
    return Error::typed(platform::Stopped{}, "Post \"" + request.url + "\": stopped");
  });
}

}  // namespace korvane::activation
