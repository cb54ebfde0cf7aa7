#include "tx/tls_check.h"

#include <optional>

#include "platform/cancel.h"
#include "platform/clock.h"

namespace korvane::tx {

Status verifyServedCertificate(const std::string& address, const std::string& serverName,
                               const std::string& expectedFingerprint,
                               const TlsVerifyTiming& timing) {
  const auto deadline = platform::steadyNow() + timing.deadline;
  std::optional<Error> last;
  // The first attempt always runs; one that begins just before the deadline
  // runs to its end.
  // The thread's stop ends the retries: a recovery at start-up must not
  // hold the stop for the whole deadline.
  const platform::CancelToken& stop = platform::threadStop();
  while (!last || platform::steadyNow() < deadline) {
    if (stop.cancelled())
      return fail(Error::typed(platform::Stopped{}, "local TLS verification stopped"));
    auto st = tlsAttempt(address, serverName, expectedFingerprint, timing.attempt);
    if (st) return {};
    last = st.error();
    if (platform::steadyNow() >= deadline) break;
    (void)platform::waitFor(stop, timing.retryDelay);
  }
  return failWrap("local TLS verification timed out", std::move(*last));
}

platform::Hook<Status(const std::string&, const std::string&, const std::string&)>
    verifyServedCertificateFunc{[](const std::string& address, const std::string& serverName,
                                   const std::string& expectedFingerprint) {
      return verifyServedCertificate(address, serverName, expectedFingerprint);
    }};

}  // namespace korvane::tx
