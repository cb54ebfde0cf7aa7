/*
 * Bounds network work by a cancellation token and an optional deadline; err() reports which of
 * them has ended, cancellation first, and sleep() waits under both.
 */
#include "pfsense/context.h"

#include <algorithm>

#include "platform/clock.h"

namespace korvane::pfsense {

Error canceledError() { return Error::typed(ContextCanceled{}, "context canceled"); }
Error deadlineError() { return Error::typed(DeadlineExceeded{}, "context deadline exceeded"); }

bool isContextError(const Error& e) {
  return e.has<ContextCanceled>() || e.has<DeadlineExceeded>();
}

Context Context::withTimeout(Clock::duration limit) const {
  Context c = *this;
  auto at = platform::steadyNow() + limit;
  // The earlier deadline wins: with 5 s left, a limit of 45 s still ends after 5 s.
  c.deadline_ = deadline_ ? std::min(*deadline_, at) : at;
  return c;
}

std::optional<Error> Context::err() const {
  if (cancel_.cancelled()) return canceledError();
  if (deadline_ && platform::steadyNow() >= *deadline_) return deadlineError();
  return std::nullopt;
}

Status Context::sleep(Clock::duration d) const {
  if (auto e = err()) return fail(*e);
  auto wait = d;
  // A deadline that passed since err() gives a zero wait, not a negative one.
  if (deadline_) wait = std::min(wait, std::max(Clock::duration::zero(), *deadline_ - platform::steadyNow()));
  if (platform::waitFor(cancel_, wait)) return fail(canceledError());
  // A shortened wait means the deadline came first: d of 10 s with 3 s left waits 3 s, then fails.
  if (wait < d) return fail(deadlineError());
  return {};
}

}  // namespace korvane::pfsense
