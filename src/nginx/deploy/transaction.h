// The binding flavour of the file-change transaction (tx/file_tx.h): a
// certificate and key (and, with an approved plan, the site's new
// configuration) for an nginx binding, an "nginx:" record or a PEM service,
// with copies of the old pair in a backup directory beside the certificate.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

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

// Every name of the old certificate must still be covered by the new leaf.
// Returns the old leaf's fingerprint; empty (and no check) when the old
// files do not form a readable pair.
Result<std::string> preserveCertificateNames(const std::string& oldCert, const std::string& oldKey,
                                             X509* newLeaf);

// The binding's backup journals beside its certificate, newest first.
std::vector<tx::Journal> matchingNginxBackups(const std::string& certPath,
                                              const std::string& domain,
                                              const NginxSettings& settings);
// Removes the finished backups after the newest `keep` finished ones.
void pruneNginxBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const NginxSettings& settings);

}  // namespace korvane::nginx
