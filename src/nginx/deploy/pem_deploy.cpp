#include "nginx/deploy/pem_deploy.h"

#include "agent/service_bindings_hooks.h"
#include "nginx/deploy/file_tx.h"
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

}  // namespace

Result<std::string> deployPemService(const agent::ServiceBinding& b,
                                     const db::Certificate& record) {
  return deployNginxTransaction(agent::pemSettings(b), std::nullopt, record, agent::pemRunner(b),
                                verifyServed);
}

Status recoverPemService(const agent::ServiceBinding& b) {
  const NginxSettings settings = agent::pemSettings(b);
  const RecoveryChecks checks{
      .sameInstance = [&](const NginxSettings& journal) { return sameService(journal, settings); },
      .targets = [&](const nginxJournal& j) { return checkPemJournal(j, b); },
  };
  return recoverFileTx(settings, checks, agent::pemRunner(b), verifyServed);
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
