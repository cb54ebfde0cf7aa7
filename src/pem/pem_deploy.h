// PEM services deployed and recovered through the certificate-and-key
// transaction (tx/pair_tx.h): the service's check and reload commands
// test and reload, its configuration path carries the lock.
#pragma once

#include <string>

#include "agent/recovered.h"
#include "agent/service_bindings.h"
#include "db/certificate.h"
#include "platform/error.h"
#include "tx/server.h"

namespace korvane::pem {

// The transaction's server record of a PEM service: no prefix.
tx::Server pemInstance(const agent::PemSettings& s);
// The server checks of tx, on that form.
Status validatePem(const agent::PemSettings& s);

// The record's chain and key go to the binding's paths; returns the served
// fingerprint. Failures are NginxDeployErrors, rolled back.
Result<std::string> deployPemService(const agent::ServiceBinding& b, const db::Certificate& record);

// Finishes the transaction that the binding's lock directory holds: a
// committed one is checked over TLS, any other is restored, tested,
// reloaded and checked with the old certificate. Nothing to do without a
// lock. Every failure leaves the lock in place.
Result<agent::Recovered> recoverPemService(const agent::ServiceBinding& b);
// The lock directory of the binding's transactions.
std::string pemLockPath(const agent::ServiceBinding& b);

}  // namespace korvane::pem
