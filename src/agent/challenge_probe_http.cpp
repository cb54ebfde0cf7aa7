/*
 * Performs one probe request and sorts its failures for the retry loop: a bad host or URL is
 * marked as hopeless, while transport and body errors may be tried again. An HTTP error status is
 * a normal reply, left for the caller to judge.
 */
#include <fmt/format.h>

#include "agent/challenge_probe.h"
#include "platform/cancel.h"
#include "util/http_client.h"

namespace korvane::agent {
namespace {

probeFailure badRequest(std::string text) { return {Error(std::move(text)), true}; }

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A
// line break in the value could otherwise start another header.
bool headerSafe(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::expected<probeReply, probeFailure> probeGet(const std::string& url, const std::string& host) {
  if (!headerSafe(host)) return std::unexpected(badRequest("invalid Host header"));
  util::HttpRequest request;
  request.url = url;
  request.headers.push_back("Host: " + host);
  request.protocols = "http";
  request.timeout = kProbeRequestLimit;
  request.okLimit = request.errorLimit = kProbeBodyCap;
  // The probe talks to this host only: no proxy, whatever the environment says.
  request.proxy = util::HttpProxy::None;
  const platform::CancelToken stop = platform::threadStop();
  // The callback holds its own copy of the token, so a stop of this thread can end a request under
  // way.
  request.cancelled = [stop] { return stop.cancelled(); };
  auto reply = util::httpRequest(request);
  if (!reply && reply.error().has<util::BadHttpRequest>())
    return std::unexpected(badRequest(fmt::format("invalid probe URL \"{}\"", url)));
  if (!reply) return std::unexpected(probeFailure{std::move(reply.error()), false});
  // A status arrived but the body broke off, so the partial body is not handed over for
  // comparison; the attempt counts as retryable.
  if (reply->readError)
    return std::unexpected(probeFailure{
        Error(fmt::format("Get \"{}\": {}", url, reply->readError->text())), false});
  return probeReply{reply->status, std::move(reply->body)};
}

}  // namespace korvane::agent
