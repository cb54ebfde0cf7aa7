#include "nginx/deploy/recovery.h"

#include <functional>
#include <map>
#include <vector>

#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/command.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"
#include "tx/file_tx.h"
#include "tx/lock_dir.h"
#include "util/logger.h"

namespace korvane::nginx {
namespace {

bool sameSettings(const NginxSettings& a, const NginxSettings& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

// Of the registered instances that share one lock directory, the one that
// wrote its journal (same binary, configuration and prefix), taking the
// journal's verify address: a binding may verify on another address than
// its instance record names, and its journal must not stay locked for that.
NginxSettings recoveryTarget(const std::vector<NginxSettings>& sharing) {
  auto found = tx::readLockJournal(sharing.front());
  if (!found || !*found) return sharing.front();
  const NginxSettings& written = (*found)->Settings;
  for (NginxSettings s : sharing) {
    if (nginxInstanceID(s) != nginxInstanceID(written)) continue;
    s.VerifyAddress = written.VerifyAddress;
    return s;
  }
  return sharing.front();
}

}  // namespace

Result<agent::Recovered> recoverNginxWith(const NginxSettings& s, const NginxRunner& runner,
                                          const NginxVerifier& verifier) {
  const tx::RecoveryChecks checks{
      .sameInstance = [&](const NginxSettings& journal) { return sameSettings(journal, s); },
      .targets = [&](const tx::Journal& j) { return checkInstanceJournal(j, s); },
      .recoverCommand = nginxRecoverCommand(s),
  };
  return tx::recoverFileTx(s, checks, runner, verifier);
}

std::string nginxRecoverCommand(const NginxSettings& s) {
  return "korvane nginx-recover " + instanceFlags(s);
}

Result<agent::Recovered> RecoverNginx(const NginxSettings& s) {
  return recoverNginxWith(s, std::cref(runNginxFunc), std::cref(verifyNginxTLSFunc));
}

void recoverNginxInstances() {
  auto registry = loadNginxRegistry();
  if (!registry) return;
  std::map<std::string, std::vector<NginxSettings>> byLock;
  for (const auto& [id, s] : registry->Instances) byLock[tx::lockDirPath(s)].push_back(s);
  for (const auto& [lock, sharing] : byLock) {
    auto st = platform::env().lstat(lock);
    if (!st && platform::isNotFound(st.error())) continue;
    const NginxSettings target = recoveryTarget(sharing);
    // A lock gone meanwhile (another process recovered it) is not ours to claim.
    if (auto done = RecoverNginx(target); !done)
      util::logLine("[nginx] recovery requires attention: {}", done.error().text());
    else if (done->kind == agent::Recovered::Kind::Finished)
      util::logLine("[nginx] interrupted transaction recovered for {} (configuration {}, TLS {})",
                    target.Config, done->configTested ? "tested" : "not tested",
                    done->tlsVerified ? "verified" : "not verified");
  }
}

}  // namespace korvane::nginx
