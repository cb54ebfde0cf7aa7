// The server a file-change transaction drives, and how it drives it: a
// runner that tests and reloads the server's configuration and a verifier
// that checks the certificate it serves. nginx passes its own commands and
// TLS check, a PEM service its check and reload commands.
#pragma once

#include <functional>
#include <string>

#include "agent/ops/nginx.h"
#include "platform/error.h"

namespace korvane::tx {

// Binary, Config (whose path names the lock), Prefix and VerifyAddress,
// stored in each journal as written.
using Server = agent::NginxSettings;

// runner(server, "test" | "reload").
using Runner = std::function<Status(const Server&, const std::string& action)>;
// verifier(server, server name, fingerprint) fails unless that certificate
// is served.
using Verifier = std::function<Status(const Server&, const std::string& serverName,
                                      const std::string& fingerprint)>;

}  // namespace korvane::tx
