// PEM services deployed and recovered through the nginx file-change
// transaction: the service's check and reload commands stand in for
// "nginx -t" and "nginx -s reload", its configuration path carries the lock.
#pragma once

#include <string>

#include "agent/service_bindings.h"
#include "db/certificate.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

// The nginx-style instance of a PEM service: no prefix.
NginxSettings pemInstance(const agent::PemSettings& s);
// The instance checks of nginx settings, on that form.
Status validatePem(const agent::PemSettings& s);

// The record's chain and key go to the binding's paths; returns the served
// fingerprint. Failures are NginxDeployErrors, rolled back.
Result<std::string> deployPemService(const agent::ServiceBinding& b, const db::Certificate& record);

// Finishes the transaction that the binding's lock directory holds: a
// committed one is checked over TLS, any other is restored, tested,
// reloaded and checked with the old certificate. Nothing to do without a
// lock. Every failure leaves the lock in place.
Status recoverPemService(const agent::ServiceBinding& b);
// The lock directory of the binding's transactions.
std::string pemLockPath(const agent::ServiceBinding& b);

}  // namespace korvane::nginx
