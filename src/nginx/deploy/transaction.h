// nginx's use of the certificate-and-key transaction (tx/pair_tx.h): the
// pair, and with an approved plan the site's new configuration, for an
// nginx binding or an "nginx:" record.
#pragma once

#include <optional>
#include <string>

#include "db/certificate.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/command.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"
#include "tx/file_tx.h"
#include "tx/journal.h"

namespace korvane::nginx {

// What the transaction needs of an approved HTTP-to-HTTPS plan.
struct NginxPlanChange {
  std::string CertPath, KeyPath;
  std::string Domain, ConfigPath;  // of the planned site
  std::string After;               // the whole configuration with the change
  std::string BeforeHash, AfterHash;
};
// From a plan as a binding stores it.
Result<NginxPlanChange> planChangeFromJson(const nlohmann::ordered_json& plan);

// Installs the record's chain and key at its CertPath and KeyPath. Returns
// the fingerprint now served; every failure is an NginxDeployError.
Result<std::string> deployNginxTransaction(const NginxSettings& settings,
                                           const std::optional<NginxPlanChange>& plan,
                                           const db::Certificate& record, const NginxRunner& runner,
                                           const NginxVerifier& verifier);

// A locally authorised binding, through runNginx and verifyNginxTLS; a plan
// that was applied turns the binding into a plain "https" one.
Result<std::string> deployNginxBinding(const db::Certificate& record, const NginxBinding& binding);
// A certificate-list record with an enabled "nginx:" section.
Result<std::string> deployNginx(const NginxSettings& settings, const db::Certificate& record);

}  // namespace korvane::nginx
