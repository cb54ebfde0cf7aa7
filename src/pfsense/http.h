// The HTTP exchange the REST client needs: one request with its method,
// headers and body, no proxy, no redirects, bounded in time and size.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pfsense/context.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::pfsense {

// The peer's certificate could not be verified.
struct TlsVerifyError : platform::ErrorDetail {};
// The request's own time limit passed (the caller's context did not end).
struct RequestTimeout : platform::ErrorDetail {};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
  std::chrono::milliseconds timeout{15000};
  bool verifyTLS = true;
  std::string caFile;  // empty: the system's roots
  size_t maxBody = 16u << 20;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Fails when no complete answer arrived: transport failure, a body over the
// limit, the request's time limit, or the context's end (then the context's
// error is in the chain).
extern platform::Hook<Result<HttpReply>(const Context& ctx, const HttpRequest& request)>
    httpSendFunc;

}  // namespace korvane::pfsense
