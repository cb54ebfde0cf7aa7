/*
 * Sends one request with its time limits cut to the context's deadline, then turns an ended
 * context, an oversized body or a broken read into an error. A reply with an HTTP error status is
 * still returned as a reply.
 */
#include "pfsense/http.h"

#include <algorithm>

#include "platform/clock.h"

namespace korvane::pfsense {

Result<util::HttpReply> httpSend(const Context& ctx, util::HttpRequest request) {
  if (auto e = ctx.err()) return fail(*e);
  // Remembers whose limit applies, because the client reports either one as the same Timeout kind.
  bool deadlineFirst = false;
  if (auto& d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - platform::steadyNow());
    if (left <= request.timeout) {
      deadlineFirst = true;
      // At least 1 ms, so a deadline passing right now does not give a zero or negative limit.
      request.timeout = std::max(left, std::chrono::milliseconds(1));
      request.connectTimeout = std::min(request.connectTimeout, request.timeout);
    }
  }
  request.cancelled = [&ctx] { return ctx.err().has_value(); };
  const std::string what = request.method + " \"" + request.url + "\"";
  auto reply = util::httpRequest(request);
  if (!reply) {
    // Asked first, so a request broken off by the cancelled callback reports the context's error
    // and not the client's.
    if (auto e = ctx.err()) return fail(Error::wrap(what, *e));
    auto* failure = reply.error().find<util::HttpFailure>();
    if (deadlineFirst && failure && failure->kind == util::HttpFailure::Kind::Timeout)
      return fail(Error::wrap(what, deadlineError()));
    return fail(reply.error());
  }
  if (reply->overLimit) {
    // The limit named in the error depends on the status: okLimit for 200, errorLimit for the
    // rest.
    const size_t limit = reply->status == 200 ? request.okLimit : request.errorLimit;
    return fail(Error::wrap(what, util::httpReplyTooLarge(limit)));
  }
  if (reply->readError) return fail(Error::wrap(what, *reply->readError));
  return reply;
}

}  // namespace korvane::pfsense
