/*
 * Forwards to the tx certificate check and offers itself as a hook, which managed deployment calls
 * so that the check can be swapped.
 */
#include "nginx/instance/tls_verify.h"

#include "tx/tls_check.h"

namespace korvane::nginx {

Status verifyNginxTLS(const NginxSettings& s, const std::string& serverName,
                      const std::string& expectedFingerprint) {
  return tx::verifyServedCertificateFunc(s.VerifyAddress, serverName, expectedFingerprint);
}

platform::Hook<Status(const NginxSettings&, const std::string&, const std::string&)>
    verifyNginxTLSFunc{verifyNginxTLS};

}  // namespace korvane::nginx
