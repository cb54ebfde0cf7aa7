// The live TLS check after a reload: the server on a local address must
// serve the expected certificate for the server name. nginx instances, PEM
// services and IIS bindings are all checked this way.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::tx {

inline constexpr const char* kWrongCertificate =
    "local Nginx is not serving the expected certificate";

struct TlsVerifyTiming {
  std::chrono::milliseconds deadline{12000};  // for the whole check
  std::chrono::milliseconds attempt{1000};    // connect and handshake
  std::chrono::milliseconds retryDelay{250};
};

// A check by address, server name and fingerprint, as a transaction takes it.
using TlsCheck = std::function<Status(const std::string& address, const std::string& serverName,
                                      const std::string& expectedFingerprint)>;

// Attempts until one succeeds or the deadline passes; then "local TLS
// verification timed out: " and the last attempt's error.
Status verifyServedCertificate(const std::string& address, const std::string& serverName,
                               const std::string& expectedFingerprint,
                               const TlsVerifyTiming& timing = {});

// The check every transaction runs: verifyServedCertificate with the
// default timing; tests put a shorter one over it.
extern platform::Hook<Status(const std::string& address, const std::string& serverName,
                             const std::string& expectedFingerprint)>
    verifyServedCertificateFunc;

// One attempt: TCP to the numeric address, TLS 1.2 or later with the server
// name as SNI, no chain or name verification; accepted only when the peer's
// leaf has the expected fingerprint.
Status tlsAttempt(const std::string& address, const std::string& serverName,
                  const std::string& expectedFingerprint, std::chrono::milliseconds limit);

}  // namespace korvane::tx
