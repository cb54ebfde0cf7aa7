// The limit of one piece of network work: a cancellation token the caller
// may end, and a deadline. Every wait and every request of this subsystem
// ends when either does.
#pragma once

#include <chrono>
#include <optional>

#include "platform/error.h"
#include "platform/cancel.h"

namespace korvane::pfsense {

struct ContextCanceled : platform::ErrorDetail {};
struct DeadlineExceeded : platform::ErrorDetail {};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(platform::CancelToken cancel) : cancel_(std::move(cancel)) {}

  // The same cancellation with a deadline no later than now + limit.
  Context withTimeout(Clock::duration limit) const;
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const platform::CancelToken& cancelToken() const { return cancel_; }

  // "context canceled" or "context deadline exceeded" once ended.
  std::optional<Error> err() const;
  // Waits up to d; the context's error when it ended meanwhile.
  Status sleep(Clock::duration d) const;

 private:
  platform::CancelToken cancel_;
  std::optional<Clock::time_point> deadline_;
};

Error canceledError();
Error deadlineError();
// A cancellation or deadline of a context anywhere in the chain.
bool isContextError(const Error& e);

}  // namespace korvane::pfsense
