// One REST exchange over the project's HTTP client, bounded by the caller's
// context as well as by the request's own limit.
#pragma once

#include "pfsense/context.h"
#include "platform/error.h"
#include "util/http_client.h"

namespace korvane::pfsense {

// Fails when no complete answer arrived (no answer, a body over the limit or
// broken off); when the context ended, its error is in the chain.
Result<util::HttpReply> httpSend(const Context& ctx, util::HttpRequest request);

}  // namespace korvane::pfsense
