// The live TLS check after a reload: the instance must serve the expected
// certificate for the server name on its local verify address.
#pragma once

#include <chrono>
#include <string>

#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::nginx {

inline constexpr const char* kWrongCertificate =
    "local Nginx is not serving the expected certificate";

struct TlsVerifyTiming {
  std::chrono::milliseconds deadline{12000};  // for the whole check
  std::chrono::milliseconds attempt{1000};    // connect and handshake
  std::chrono::milliseconds retryDelay{250};
};

// Only VerifyAddress of the settings is used; PEM services and IIS pass
// settings that carry nothing else.
Status verifyNginxTLS(const NginxSettings& s, const std::string& serverName,
                      const std::string& expectedFingerprint);
extern platform::Hook<Status(const NginxSettings& s, const std::string& serverName,
                             const std::string& expectedFingerprint)>
    verifyNginxTLSFunc;

// Attempts until one succeeds or the deadline passes; then "local TLS
// verification timed out: " and the last attempt's error.
Status verifyServedCertificate(const std::string& address, const std::string& serverName,
                               const std::string& expectedFingerprint,
                               const TlsVerifyTiming& timing = {});

// One attempt: TCP to the numeric address, TLS 1.2 or later with the server
// name as SNI, no chain or name verification; accepted only when the peer's
// leaf has the expected fingerprint.
Status tlsAttempt(const std::string& address, const std::string& serverName,
                  const std::string& expectedFingerprint, std::chrono::milliseconds limit);

}  // namespace korvane::nginx
