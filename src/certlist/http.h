// The certificate sources' view of HTTP: one exchange through the agent's
// HTTP client, and redirects followed only within the same origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::certlist {

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::string contentType;
  std::string token;  // the request token header; empty: none
  std::string body;
  std::chrono::seconds timeout{60};
  size_t limit = 1 << 20;  // bytes of the reply body kept
};

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
  std::optional<Error> readError;  // the body broke off or exceeded the limit
  std::string redirectUrl;         // the target of a redirect reply
};

// One exchange, no redirect followed; fails when no answer arrived.
extern platform::Hook<Result<HttpReply>(const HttpRequest&)> httpExchange;

// httpExchange, following at most ten redirects that stay on the request's
// scheme, host and port; a redirect elsewhere comes back as the reply.
Result<HttpReply> httpSend(HttpRequest request);

// "scheme://host:port" with the default port filled in; empty when the
// address does not parse.
std::string originOf(const std::string& url);

}  // namespace korvane::certlist
