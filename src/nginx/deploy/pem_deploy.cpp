#include "nginx/deploy/pem_deploy.h"

#include <mutex>

#include "agent/ops/service_bindings.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/deploy/transaction.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"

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
Status checkPemJournal(const nginxJournal& j, const agent::ServiceBinding& b) {
  const std::string cert = cleanPath(b.CertPath), key = cleanPath(b.KeyPath);
  return checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

// The journal is finished: committed ones only need the new certificate to
// be served, anything else goes back to the old files.
Status finishJournal(const nginxJournal& j, const NginxSettings& s,
                     const agent::ServiceBinding& b) {
  if (j.State == txstate::kCommitted) {
    if (j.Fingerprint.empty()) return {};
    if (auto st = verifyServed(s, j.Domain, j.Fingerprint); !st)
      return failWrap("committed transaction TLS verification failed", st.error());
    return {};
  }
  return restoreJournal(j, /*reloaded=*/true, pemRunner(b), verifyServed);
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
  std::lock_guard hold(nginxTransactionLock());
  const NginxSettings settings = pemInstance(agent::pemSettings(b));
  auto found = readLockJournal(settings);
  if (!found) return fail(found.error());
  if (!*found) return {};
  nginxJournal j = std::move(**found);
  if (!sameService(j.Settings, settings))
    return fail("journal belongs to a different Nginx instance");
  if (auto st = checkJournalOwner(j); !st) return st;
  if (auto st = checkPemJournal(j, b); !st) return st;
  if (auto st = finishJournal(j, settings, b); !st) return st;
  j.State = txstate::kRecovered;
  if (auto st = persistJournal(j, /*withLockCopy=*/false); !st) return st;
  return removeLockDir(lockDirPath(settings));
}

}  // namespace korvane::nginx
