// Certificates for plain-HTTP server blocks that the agent manages: the
// block includes a snippet the agent owns, the snippet names the current
// certificate version, and each deployment adds a version and switches the
// snippet in one managed transaction.
#pragma once

#include <string>

#include "db/certificate.h"
#include "nginx/managed/managed_dirs.h"
#include "nginx/managed/managed_snippet.h"
#include "nginx/managed/managed_tx.h"
#include "nginx/discovery/registry.h"
#include "nginx/deploy/transaction.h"
#include "platform/error.h"

namespace korvane::nginx {

inline constexpr size_t kManagedVersionsKept = 2;

// Deploys the record's chain and key to the binding's managed site and
// returns the fingerprint now served; redirect adds the HTTP-to-HTTPS
// redirect. Every failure is an NginxDeployError.
Result<std::string> deployManagedWith(bool redirect, const NginxRunner& run,
                                      const NginxVerifier& verify, const db::Certificate& record,
                                      const NginxBinding& binding);
// Through runNginxFunc and verifyNginxTLSFunc.
Result<std::string> deployManagedBinding(bool redirect, const db::Certificate& record,
                                         const NginxBinding& binding);

}  // namespace korvane::nginx
