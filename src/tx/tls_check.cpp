#include "tx/tls_check.h"

#include <optional>

#include "platform/clock.h"

namespace korvane::tx {

Status verifyServedCertificate(const std::string& address, const std::string& serverName,
                               const std::string& expectedFingerprint,
                               const TlsVerifyTiming& timing) {
  const auto deadline = platform::steadyNow() + timing.deadline;
  std::optional<Error> last;
  // The first attempt always runs; one that begins just before the deadline
  // runs to its end.
  while (!last || platform::steadyNow() < deadline) {
    auto st = tlsAttempt(address, serverName, expectedFingerprint, timing.attempt);
    if (st) return {};
    last = st.error();
    if (platform::steadyNow() >= deadline) break;
    platform::sleepFor(timing.retryDelay);
  }
  return failWrap("local TLS verification timed out", std::move(*last));
}

platform::Hook<Status(const std::string&, const std::string&, const std::string&)>
    verifyServedCertificateFunc{[](const std::string& address, const std::string& serverName,
                                   const std::string& expectedFingerprint) {
      return verifyServedCertificate(address, serverName, expectedFingerprint);
    }};

}  // namespace korvane::tx
