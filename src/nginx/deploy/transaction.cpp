#include "nginx/deploy/transaction.h"

#include "agent/deploy_errors.h"
#include "nginx/discovery/scan_support.h"
#include "platform/env.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

namespace reason = agent::reason;
using agent::NginxDeployError;

constexpr size_t kKeptBackups = 10;
constexpr uint32_t kKeyMode = 0600;

Result<tx::TxFile> snapshotFor(const std::string& path, bool missingAllowed,
                               const std::string& content, const char* code) {
  auto f = tx::snapshotFile(path, missingAllowed);
  if (!f) return fail(NginxDeployError(code, f.error()));
  const uint32_t mode = f->Mode;
  return tx::TxFile{.before = std::move(*f), .content = content, .mode = mode};
}

// Certificate, key, and with a plan that is not yet applied the
// configuration; the key is never left readable.
Result<tx::TxPlan> planFiles(const std::optional<NginxPlanChange>& plan,
                             const db::Certificate& record, X509* newLeaf) {
  tx::TxPlan change{.fingerprint = util::certificateFingerprint(newLeaf)};
  for (auto [path, content] : {std::pair{&record.CertPath, &record.PublicKey},
                               std::pair{&record.KeyPath, &record.PrivateKey}}) {
    auto f = snapshotFor(*path, plan.has_value(), *content, reason::kWriteFailed);
    if (!f) return fail(f.error());
    change.files.push_back(std::move(*f));
  }
  change.files[1].mode = kKeyMode;
  auto oldFp = preserveCertificateNames(change.files[0].before.Data, change.files[1].before.Data,
                                        newLeaf);
  if (!oldFp) return fail(NginxDeployError(reason::kCertificateInvalid, oldFp.error()));
  change.oldFingerprint = std::move(*oldFp);
  if (!plan) return change;

  if (plan->CertPath != record.CertPath || plan->KeyPath != record.KeyPath ||
      plan->Domain != record.Domain)
    return fail(NginxDeployError(reason::kNginxConfigFailed,
                                 Error("approved plan does not match binding")));
  auto config = snapshotFor(plan->ConfigPath, false, plan->After, reason::kNginxConfigFailed);
  if (!config) return fail(config.error());
  const std::string digest = util::digestText(config->before.Data);
  if (digest == plan->BeforeHash) {
    change.files.push_back(std::move(*config));
  } else if (digest != plan->AfterHash) {
    return fail(NginxDeployError(
        reason::kNginxConfigFailed,
        Error("configuration changed after local approval; preview and approve again")));
  }
  return change;
}

bool samePair(const tx::TxPlan& c) {
  return c.files.size() == 2 && c.oldFingerprint == c.fingerprint &&
         c.files[0].before.Data == c.files[0].content &&
         c.files[1].before.Data == c.files[1].content;
}

}  // namespace

Result<std::string> deployNginxTransaction(const NginxSettings& settings,
                                           const std::optional<NginxPlanChange>& plan,
                                           const db::Certificate& record, const NginxRunner& runner,
                                           const NginxVerifier& verifier) {
  util::X509Ptr leaf;
  const tx::FileTx change{
      .settings = settings,
      .checkServer = validate,
      .domain = record.Domain,
      .backupParent = platform::dirName(record.CertPath),
      .copyOldPair = true,
      .beforeLock = [&]() -> Status {
        auto valid =
            util::validateDeployCertificate(record.Domain, record.PublicKey, record.PrivateKey);
        if (!valid) return fail(NginxDeployError(reason::kCertificateInvalid, valid.error()));
        leaf = std::move(*valid);
        if (cleanPath(record.CertPath) == cleanPath(record.KeyPath))
          return fail(NginxDeployError(reason::kWriteFailed,
                                       Error("certificate and private key paths must differ")));
        return {};
      },
      .plan = [&] { return planFiles(plan, record, leaf.get()); },
      .alreadyServed =
          [&](const tx::TxPlan& c) {
            return samePair(c) && verifier(settings, record.Domain, c.fingerprint);
          },
      .failedWord = "deployment",
      .namesBackup = true,
      .commitFailed = "TLS verified but receipt journal failed",
      .prune =
          [&] { pruneNginxBackups(record.CertPath, record.Domain, kKeptBackups, settings); },
  };
  if (auto st = tx::runFileTx(change, runner, verifier); !st) return fail(st.error());
  return util::certificateFingerprint(leaf.get());
}

}  // namespace korvane::nginx
