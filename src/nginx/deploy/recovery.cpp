#include "nginx/deploy/recovery.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "nginx/instance/command.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/discovery/registry.h"
#include "nginx/instance/tls_verify.h"
#include "platform/env.h"
#include "util/logger.h"

namespace korvane::nginx {
namespace {

bool sameSettings(const NginxSettings& a, const NginxSettings& b) {
  return a.Binary == b.Binary && a.Config == b.Config && a.Prefix == b.Prefix &&
         a.VerifyAddress == b.VerifyAddress;
}

// A committed change only needs the new certificate confirmed; anything
// short of that goes back to the old files, always with a reload, since
// nobody knows whether the dead process had signalled nginx.
Status finishJournal(const nginxJournal& j, const NginxRunner& runner,
                     const NginxVerifier& verifier) {
  if (j.State != txstate::kCommitted) return restoreJournal(j, true, runner, verifier);
  if (j.Fingerprint.empty()) return {};
  if (auto st = verifier(j.Settings, j.Domain, j.Fingerprint); !st)
    return failWrap("committed transaction TLS verification failed", st.error());
  return {};
}

// Of the registered instances that share one lock directory, the one that
// wrote its journal (same binary, configuration and prefix), taking the
// journal's verify address: a binding may verify on another address than
// its instance record names, and its journal must not stay locked for that.
NginxSettings recoveryTarget(const std::vector<NginxSettings>& sharing) {
  auto found = readLockJournal(sharing.front());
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

Status recoverNginxWith(const NginxSettings& s, const NginxRunner& runner,
                        const NginxVerifier& verifier) {
  std::lock_guard hold(nginxTransactionLock());
  auto found = readLockJournal(s);
  if (!found) return fail(found.error());
  if (!*found) return {};
  nginxJournal j = std::move(**found);
  if (!sameSettings(j.Settings, s)) return fail("journal belongs to a different Nginx instance");
  if (auto st = checkJournalOwner(j); !st) return st;
  if (auto st = checkInstanceJournal(j, s); !st) return st;
  if (auto st = finishJournal(j, runner, verifier); !st) return st;
  j.State = txstate::kRecovered;
  if (auto st = persistJournal(j, false); !st) return st;
  return removeLockDir(lockDirPath(s));
}

Status RecoverNginx(const NginxSettings& s) {
  return recoverNginxWith(s, std::cref(runNginxFunc), std::cref(verifyNginxTLSFunc));
}

void recoverNginxInstances() {
  auto registry = loadNginxRegistry();
  if (!registry) return;
  std::map<std::string, std::vector<NginxSettings>> byLock;
  for (const auto& [id, s] : registry->Instances) byLock[lockDirPath(s)].push_back(s);
  for (const auto& [lock, sharing] : byLock) {
    auto st = platform::env().lstat(lock);
    if (!st && platform::isNotFound(st.error())) continue;
    const NginxSettings target = recoveryTarget(sharing);
    if (auto done = RecoverNginx(target); !done)
      util::logLine("[nginx] recovery requires attention: {}", done.error().text());
    else
      util::logLine("[nginx] interrupted transaction recovered for {}", target.Config);
  }
}

}  // namespace korvane::nginx
