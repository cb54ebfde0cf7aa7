// The one HTTP client: one request over libcurl on a new handle, redirects
// never followed, the reply read up to a limit, the proxy taken from the
// environment by the agent itself (or none), and every wait bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::util {

// Detail of a request that could not be built (a malformed URL or header).
struct BadHttpRequest : platform::ErrorDetail {};

// Detail of an exchange that brought no answer, for callers that act on why.
struct HttpFailure : platform::ErrorDetail {
  enum class Kind { Timeout, TlsVerify, Cancelled, Other };
  explicit HttpFailure(Kind k) : kind(k) {}
  Kind kind;
};

// Detail of a reply longer than the request allowed (HttpReply::overLimit),
// for callers that say so rather than report a connection failure.
struct HttpReplyTooLarge : platform::ErrorDetail {
  explicit HttpReplyTooLarge(size_t l) : limit(l) {}
  size_t limit;
};
// "reply larger than <limit> bytes", with an HttpReplyTooLarge.
Error httpReplyTooLarge(size_t limit);

enum class HttpProxy {
  FromEnvironment,  // HTTP(S)_PROXY and NO_PROXY; loopback targets go direct
  None,             // always direct, whatever the environment says
};

struct HttpRequest {
  std::string method = "GET";  // any other method sends the body
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{10000};         // the whole exchange
  std::chrono::milliseconds connectTimeout{30000};
  std::string protocols = "http,https";
  size_t okLimit = 1 << 20;     // bytes of a 200 reply kept
  size_t errorLimit = 1 << 20;  // bytes of any other reply kept
  HttpProxy proxy = HttpProxy::FromEnvironment;
  std::string caFile;  // a CA bundle instead of the system's roots; empty: the system's
  bool verifyTls = true;  // off only where the operator chose not to check the peer
  std::function<bool()> cancelled;  // polled during the exchange; true ends it
};

struct HttpReply {
  long status = 0;
  std::string body;                // at most the limit for the status
  bool overLimit = false;          // more came than the limit; reading stopped there
  std::optional<Error> readError;  // the body broke off after the headers
  std::string contentType;         // of the reply, as sent
  std::string redirectUrl;         // absolute target of a redirect, not followed
};

// Fails when no answer arrived, as "<Method> \"<url>\": <reason>" with an
// HttpFailure, or when the request cannot be built (with BadHttpRequest).
Result<HttpReply> httpRequest(const HttpRequest& request);

// httpRequest under the calling thread's stop (platform::threadStop()): none
// starts after it, and one under way ends; either fails with stopped().
Result<HttpReply> httpRequestUntilStop(HttpRequest request, const std::function<Error()>& stopped);

// "localhost", 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
bool isLoopbackHost(std::string_view host);

}  // namespace korvane::util
