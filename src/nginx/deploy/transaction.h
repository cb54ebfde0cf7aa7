// The journalled file-change transaction that installs a certificate and key
// (and, with an approved plan, the site's new configuration): backup, write,
// configuration test, reload and TLS check, with the old files put back on
// any failure after the journal is durable.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/certificate.h"
#include "nginx/deploy/journal.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/settings.h"
#include "platform/error.h"

namespace korvane::nginx {

// runner(settings, "test" | "reload"); verifier(settings, server name,
// fingerprint) fails unless that certificate is served.
using NginxRunner = std::function<Status(const NginxSettings&, const std::string& action)>;
using NginxVerifier = std::function<Status(const NginxSettings&, const std::string& serverName,
                                           const std::string& fingerprint)>;

// Serialises every transaction, recovery and rollback of this process.
std::mutex& nginxTransactionLock();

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

// Puts every file of the journal back as it was before the change, after
// checking that none was changed by anyone else; then tests, and when the
// change had reached its reload, reloads and checks the old certificate.
Status restoreJournal(const nginxJournal& j, bool reloaded, const NginxRunner& runner,
                      const NginxVerifier& verifier);

// Every name of the old certificate must still be covered by the new leaf.
// Returns the old leaf's fingerprint; empty (and no check) when the old
// files do not form a readable pair.
Result<std::string> preserveCertificateNames(const std::string& oldCert, const std::string& oldKey,
                                             X509* newLeaf);

// The binding's backup journals beside its certificate, newest first.
std::vector<nginxJournal> matchingNginxBackups(const std::string& certPath,
                                               const std::string& domain,
                                               const NginxSettings& settings);
// Removes the finished backups after the newest `keep` finished ones.
void pruneNginxBackups(const std::string& certPath, const std::string& domain, size_t keep,
                       const NginxSettings& settings);

}  // namespace korvane::nginx
