#include "nginx/deploy/pem_deploy.h"

#include <mutex>

#include "agent/service_bindings_hooks.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/instance/tls_verify.h"
#include "nginx/deploy/transaction.h"
#include "platform/env.h"

namespace korvane::nginx {
namespace {

Status verifyServed(const NginxSettings& s, const std::string& serverName,
                    const std::string& fingerprint) {
  return verifyNginxTLSFunc(s, serverName, fingerprint);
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
  return restoreJournal(j, /*reloaded=*/true, agent::pemRunner(b), verifyServed);
}

}  // namespace

Result<std::string> deployPemService(const agent::ServiceBinding& b,
                                     const db::Certificate& record) {
  return deployNginxTransaction(agent::pemSettings(b), std::nullopt, record, agent::pemRunner(b),
                                verifyServed);
}

Status recoverPemService(const agent::ServiceBinding& b) {
  std::lock_guard hold(nginxTransactionLock());
  const NginxSettings settings = agent::pemSettings(b);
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

void installPemHooks() {
  // Never undone, like the other nginx hooks.
  static auto* validateHook = new decltype(agent::validatePemSettingsFunc)::Override(
      agent::validatePemSettingsFunc, validate);
  static auto* deployHook = new decltype(agent::deployPemServiceFunc)::Override(
      agent::deployPemServiceFunc, deployPemService);
  static auto* recoverHook = new decltype(agent::recoverPemServiceFunc)::Override(
      agent::recoverPemServiceFunc, recoverPemService);
  static auto* entriesHook = new decltype(agent::serviceDomainEntriesFunc)::Override(
      agent::serviceDomainEntriesFunc, agent::collectServiceBindings);
  static auto* startHook = new decltype(agent::recoverServicesFunc)::Override(
      agent::recoverServicesFunc, agent::recoverServiceInstances);
  (void)validateHook, (void)deployHook, (void)recoverHook, (void)entriesHook, (void)startHook;
}

}  // namespace korvane::nginx
