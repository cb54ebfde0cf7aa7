#include "pem/pem_deploy.h"

#include "agent/ops/service_bindings.h"
#include "platform/env.h"
#include "tx/file_tx.h"
#include "tx/journal_targets.h"
#include "tx/lock_dir.h"
#include "tx/pair_tx.h"
#include "tx/server_check.h"
#include "tx/tls_check.h"
#include "util/paths.h"
#include "util/strings.h"

namespace korvane::pem {
namespace {

using util::cleanPath;

// Only the verify address of the settings is used.
Status verifyServed(const tx::Server& s, const std::string& serverName,
                    const std::string& fingerprint) {
  return tx::verifyServedCertificateFunc(s.VerifyAddress, serverName, fingerprint);
}

// "test" runs the check command, anything else the reload command; the
// settings it is given are ignored.
tx::Runner pemRunner(const agent::ServiceBinding& b) {
  return [b](const tx::Server&, const std::string& action) {
    return agent::runLocalCommand(action == "test" ? b.Check : b.Reload);
  };
}

// Only the configuration path names the lock. Registering the service again
// with other commands or another address must not strand its journal; the
// journal's files are checked against the binding's own below.
bool sameService(const tx::Server& journal, const tx::Server& current) {
  return journal.Config == current.Config && journal.Prefix.empty();
}

// A PEM transaction writes only the certificate and the key, and keeps its
// backups beside the certificate.
Status checkPemJournal(const tx::Journal& j, const agent::ServiceBinding& b) {
  const std::string cert = cleanPath(b.CertPath), key = cleanPath(b.KeyPath);
  return tx::checkJournalTargets(
      j, [&](const std::string& p) { return p == cert || p == key; },
      [&](const std::string& dir) { return dir == platform::dirName(cert); });
}

// The "service-recover" command line of the binding.
std::string recoverCommand(const agent::ServiceBinding& b) {
  return "korvane service-recover --domain " + util::shellWord(b.Domain) + " --binding-id " +
         util::shellWord(b.ID);
}

}  // namespace

tx::Server pemInstance(const agent::PemSettings& s) {
  return tx::Server{s.Binary, s.Config, "", s.VerifyAddress};
}

Status validatePem(const agent::PemSettings& s) {
  return tx::checkServerSettings(pemInstance(s));
}

Result<std::string> deployPemService(const agent::ServiceBinding& b,
                                     const db::Certificate& record) {
  const tx::PairTx pair{
      .settings = pemInstance(agent::pemSettings(b)),
      .recoverCommand = recoverCommand(b),
      .checkServer = tx::checkServerSettings,
      .record = {record.Domain, record.CertPath, record.KeyPath, record.PublicKey,
                 record.PrivateKey},
  };
  return tx::runPairTx(pair, pemRunner(b), verifyServed);
}

Result<agent::Recovered> recoverPemService(const agent::ServiceBinding& b) {
  const tx::Server settings = pemInstance(agent::pemSettings(b));
  const tx::RecoveryChecks checks{
      .sameInstance = [&](const tx::Server& journal) { return sameService(journal, settings); },
      .targets = [&](const tx::Journal& j) { return checkPemJournal(j, b); },
      .recoverCommand = recoverCommand(b),
  };
  return tx::recoverFileTx(settings, checks, pemRunner(b), verifyServed);
}

std::string pemLockPath(const agent::ServiceBinding& b) {
  return tx::lockDirPath(pemInstance(agent::pemSettings(b)));
}

}  // namespace korvane::pem
