#include "nginx/deploy/pem_deploy.h"

#include "agent/ops/service_bindings.h"
#include "nginx/deploy/journal_targets.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"
#include "tx/file_tx.h"
#include "tx/lock_dir.h"

namespace korvane::nginx {
namespace {

Status verifyServed(const NginxSettings& s, const std::string& serverName,
                    const std::string& fingerprint) {
  return verifyNginxTLSFunc(s, serverName, fingerprint);
}

// "test" runs the check command, anything else the reload command; the
// settings it is given are ignored.
NginxRunner pemRunner(const agent::ServiceBinding& b) {
  return [b](const NginxSettings&, const std::string& action) {
    return agent::runLocalCommand(action == "test" ? b.Check : b.Reload);
  };
}

// Only the configuration path names the lock. Registering the service again
// with other commands or another address must not strand its journal; the
// journal's files are checked against the binding's own below.
bool sameService(const NginxSettings& journal, const NginxSettings& current) {
  return journal.Config == current.Config && journal.Prefix.empty();
}

// A PEM transaction writes only the certificate and the key, and keeps its
// backups beside the certificate.
Status checkPemJournal(const tx::Journal& j, const agent::ServiceBinding& b) {
  const std::string cert = cleanPath(b.CertPath), key = cleanPath(b.KeyPath);
  return checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

}  // namespace

NginxSettings pemInstance(const agent::PemSettings& s) {
  return NginxSettings{s.Binary, s.Config, "", s.VerifyAddress};
}

Status validatePem(const agent::PemSettings& s) { return validate(pemInstance(s)); }

Result<std::string> deployPemService(const agent::ServiceBinding& b,
                                     const db::Certificate& record) {
  return deployNginxTransaction(pemInstance(agent::pemSettings(b)), std::nullopt, record,
                                pemRunner(b), verifyServed);
}

Status recoverPemService(const agent::ServiceBinding& b) {
  const NginxSettings settings = pemInstance(agent::pemSettings(b));
  const tx::RecoveryChecks checks{
      .sameInstance = [&](const NginxSettings& journal) { return sameService(journal, settings); },
      .targets = [&](const tx::Journal& j) { return checkPemJournal(j, b); },
  };
  return tx::recoverFileTx(settings, checks, pemRunner(b), verifyServed);
}

std::string pemLockPath(const agent::ServiceBinding& b) {
  return tx::lockDirPath(pemInstance(agent::pemSettings(b)));
}

}  // namespace korvane::nginx
