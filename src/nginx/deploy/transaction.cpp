#include "nginx/deploy/transaction.h"

#include "agent/deploy_errors.h"
#include "nginx/deploy/lock_dir.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/deploy/transaction_steps.h"
#include "platform/access_control.h"
#include "platform/env.h"
#include "platform/process.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using platform::env;

constexpr size_t kKeptBackups = 10;
constexpr uint32_t kKeyMode = 0600;

// The files of the change with their new content, in writing order:
// certificate, key, and with a plan that is not yet applied the
// configuration.
struct PlannedChange {
  std::vector<nginxFileState> files;
  std::vector<std::string> contents;
  std::string oldFingerprint;
};

Result<PlannedChange> planFiles(const std::optional<NginxPlanChange>& plan,
                                const db::Certificate& record, X509* newLeaf) {
  PlannedChange change;
  for (const auto* path : {&record.CertPath, &record.KeyPath}) {
    auto f = snapshotNginxFile(*path, plan.has_value());
    if (!f) return fail(agent::NginxDeployError(reason::kWriteFailed, f.error()));
    change.files.push_back(std::move(*f));
  }
  change.contents = {record.PublicKey, record.PrivateKey};
  auto oldFp = preserveCertificateNames(change.files[0].Data, change.files[1].Data, newLeaf);
  if (!oldFp) return fail(agent::NginxDeployError(reason::kCertificateInvalid, oldFp.error()));
  change.oldFingerprint = std::move(*oldFp);
  if (!plan) return change;

  if (plan->CertPath != record.CertPath || plan->KeyPath != record.KeyPath ||
      plan->Domain != record.Domain)
    return fail(
        agent::NginxDeployError(reason::kNginxConfigFailed, Error("approved plan does not match binding")));
  auto config = snapshotNginxFile(plan->ConfigPath, false);
  if (!config) return fail(agent::NginxDeployError(reason::kNginxConfigFailed, config.error()));
  const std::string digest = util::digestText(config->Data);
  if (digest == plan->BeforeHash) {
    change.files.push_back(std::move(*config));
    change.contents.push_back(plan->After);
  } else if (digest != plan->AfterHash) {
    return fail(agent::NginxDeployError(
        reason::kNginxConfigFailed,
        Error("configuration changed after local approval; preview and approve again")));
  }
  return change;
}

bool sameAsServed(const PlannedChange& c, const std::string& newFingerprint) {
  return c.files.size() == 2 && c.oldFingerprint == newFingerprint &&
         c.files[0].Data == c.contents[0] && c.files[1].Data == c.contents[1];
}

Result<nginxJournal> prepareJournal(const NginxSettings& settings, const db::Certificate& record,
                                    PlannedChange& change, const std::string& newFingerprint) {
  auto dir = platform::privateBackupDirectory(platform::dirName(record.CertPath));
  if (!dir) return fail(agent::NginxDeployError(reason::kWriteFailed, dir.error()));
  (void)env().syncDir(platform::dirName(record.CertPath));
  for (size_t i = 0; i < change.files.size(); ++i) {
    change.files[i].AfterHash = util::digestText(change.contents[i]);
    change.files[i].AfterExists = true;
  }
  nginxJournal j{.PID = platform::processes().currentPid(),
                 .Domain = record.Domain,
                 .Settings = settings,
                 .State = txstate::kPrepared,
                 .BackupDir = *dir,
                 .CreatedAt = platform::now(),
                 .OldFingerprint = change.oldFingerprint,
                 .Fingerprint = newFingerprint,
                 .Files = change.files};
  for (auto [name, content] : {std::pair{"fullchain.pem", &change.files[0].Data},
                               std::pair{"privkey.pem", &change.files[1].Data}}) {
    if (auto st = util::replaceAtomic(platform::joinPath(*dir, name), *content, 0600); !st)
      return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  }
  if (auto st = persistJournal(j, true); !st)
    return fail(agent::NginxDeployError(reason::kWriteFailed, st.error()));
  return j;
}

// Certificate, key and configuration; the key is never left readable.
Status writeChange(const nginxJournal& j, const PlannedChange& change) {
  for (size_t i = 0; i < j.Files.size(); ++i) {
    const uint32_t mode = i == 1 ? kKeyMode : j.Files[i].Mode;
    if (auto st =
            util::replaceAtomicACL(j.Files[i].Path, change.contents[i], mode, util::newFilePrivate);
        !st)
      return st;
  }
  return {};
}

Result<std::string> runLocked(const NginxSettings& settings,
                              const std::optional<NginxPlanChange>& plan,
                              const db::Certificate& record, const NginxRunner& runner,
                              const NginxVerifier& verifier) {
  if (auto st = validate(settings); !st)
    return fail(agent::NginxDeployError(reason::kNginxConfigFailed, st.error()));
  auto leaf = util::validateDeployCertificate(record.Domain, record.PublicKey, record.PrivateKey);
  if (!leaf) return fail(agent::NginxDeployError(reason::kCertificateInvalid, leaf.error()));
  const std::string fingerprint = util::certificateFingerprint(leaf->get());
  if (cleanPath(record.CertPath) == cleanPath(record.KeyPath))
    return fail(
        agent::NginxDeployError(reason::kWriteFailed, Error("certificate and private key paths must differ")));

  const std::string lockDir = lockDirPath(settings);
  if (auto st = createLockDir(lockDir); !st)
    return fail(agent::NginxDeployError(reason::kDeployLocked,
                            Error::wrap("deployment lock exists: " + lockDir +
                                            "; use nginx-recover after stopping the previous Agent",
                                        st.error())));
  LockDirGuard lock(lockDir);

  auto change = planFiles(plan, record, leaf->get());
  if (!change) return fail(change.error());
  if (auto st = runner(settings, "test"); !st)
    return fail(agent::NginxDeployError(reason::kNginxConfigFailed, st.error()));
  if (sameAsServed(*change, fingerprint) && verifier(settings, record.Domain, fingerprint))
    return fingerprint;

  auto journal = prepareJournal(settings, record, *change, fingerprint);
  if (!journal) return fail(journal.error());
  bool reloading = false;
  const TxSteps steps{.write = [&] { return writeChange(*journal, *change); }, .verify = true};
  if (auto failure = runTxSteps(*journal, steps, runner, verifier, reloading))
    return fail(rollbackTx(*journal, reloading, std::move(*failure), runner, verifier, lock,
                           {.failed = "deployment", .namesBackup = true}));
  if (auto st = advanceJournal(*journal, txstate::kCommitted); !st) {
    lock.keep();
    return fail(agent::NginxDeployError(reason::kWriteFailed,
                            Error::wrap("TLS verified but receipt journal failed", st.error())));
  }
  pruneNginxBackups(record.CertPath, record.Domain, kKeptBackups, settings);
  return fingerprint;
}

}  // namespace

std::mutex& nginxTransactionLock() {
  static std::mutex mu;
  return mu;
}

Result<std::string> deployNginxTransaction(const NginxSettings& settings,
                                           const std::optional<NginxPlanChange>& plan,
                                           const db::Certificate& record, const NginxRunner& runner,
                                           const NginxVerifier& verifier) {
  std::lock_guard hold(nginxTransactionLock());
  return runLocked(settings, plan, record, runner, verifier);
}

}  // namespace korvane::nginx
