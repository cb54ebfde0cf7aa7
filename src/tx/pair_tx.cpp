/*
 * Deploys a certificate and its key as one file transaction. runPairTx describes the work as
 * callbacks for runFileTx: validate the input, plan the files, recognise a pair already in
 * service, and prune old backups. planFiles takes a snapshot of each file and checks that no name
 * is lost. The leaf parsed during validation is shared by the later steps.
 */
#include "tx/pair_tx.h"

#include "agent/deploy_errors.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/paths.h"

namespace korvane::tx {
namespace {

namespace reason = agent::reason;
using agent::NginxDeployError;
using util::cleanPath;

constexpr size_t kKeptBackups = 10;
constexpr uint32_t kKeyMode = 0600;

// Certificate and key, then the flavour's further files; the key is never
// left readable.
Result<TxPlan> planFiles(const PairTx& pair, X509* newLeaf) {
  const PairRecord& record = pair.record;
  TxPlan change{.fingerprint = util::certificateFingerprint(newLeaf)};
  // The order matters: the code below and samePair rely on the certificate being files[0] and the
  // key files[1].
  for (auto [path, content] :
       {std::pair{&record.CertPath, &record.Chain}, std::pair{&record.KeyPath, &record.Key}}) {
    auto f = snapshotFor(*path, pair.missingAllowed, *content, reason::kWriteFailed);
    if (!f) return fail(f.error());
    change.files.push_back(std::move(*f));
  }
  // Overrides the mode taken from the existing file, so a key found at 0644 is planned as 0600.
  // The snapshot in before keeps 0644, and the certificate keeps its own mode.
  change.files[1].mode = kKeyMode;
  auto oldFp = preserveCertificateNames(change.files[0].before.Data, change.files[1].before.Data,
                                        newLeaf);
  if (!oldFp) return fail(NginxDeployError(reason::kCertificateInvalid, oldFp.error()));
  change.oldFingerprint = std::move(*oldFp);
  // Runs last, when the plan already holds the pair and both fingerprints.
  if (pair.moreFiles) {
    if (auto st = pair.moreFiles(change); !st) return fail(st.error());
  }
  return change;
}

// Further files in the plan rule out a match. The contents are compared as well because the
// fingerprint covers only the leaf, so a changed intermediate certificate would otherwise go
// unnoticed.
bool samePair(const TxPlan& c) {
  return c.files.size() == 2 && c.oldFingerprint == c.fingerprint &&
         c.files[0].before.Data == c.files[0].content &&
         c.files[1].before.Data == c.files[1].content;
}

}  // namespace

Result<TxFile> snapshotFor(const std::string& path, bool missingAllowed, const std::string& content,
                           const char* code) {
  auto f = snapshotFile(path, missingAllowed);
  if (!f) return fail(NginxDeployError(code, f.error()));
  // The planned mode starts as the file's present mode, or 0600 for a missing file; callers such
  // as planFiles may replace it.
  const uint32_t mode = f->Mode;
  return TxFile{.before = std::move(*f), .content = content, .mode = mode};
}

Result<std::string> runPairTx(const PairTx& pair, const Runner& runner, const Verifier& verifier) {
  const PairRecord& record = pair.record;
  // Filled by beforeLock and read by plan and the final return, so validation has to run before
  // planning. It is declared outside the callbacks because they capture it by reference.
  util::X509Ptr leaf;
  const FileTx change{
      .settings = pair.settings,
      .recoverCommand = pair.recoverCommand,
      .checkServer = pair.checkServer,
      .domain = record.Domain,
      .backupParent = platform::dirName(record.CertPath),
      .copyOldPair = true,
      .beforeLock = [&]() -> Status {
        auto valid = util::validateDeployCertificate(record.Domain, record.Chain, record.Key);
        if (!valid) return fail(NginxDeployError(reason::kCertificateInvalid, valid.error()));
        leaf = std::move(*valid);
        // Compared in cleaned form, since two spellings of one path would send the certificate and
        // the key to the same file.
        if (cleanPath(record.CertPath) == cleanPath(record.KeyPath))
          return fail(NginxDeployError(reason::kWriteFailed,
                                       Error("certificate and private key paths must differ")));
        return {};
      },
      .plan = [&] { return planFiles(pair, leaf.get()); },
      .alreadyServed =
          [&](const TxPlan& c) {
            // The verifier is asked only when the files already match, so a real change skips this
            // check.
            return samePair(c) && verifier(pair.settings, record.Domain, c.fingerprint);
          },
      .failedWord = "deployment",
      .namesBackup = true,
      .commitFailed = "TLS verified but receipt journal failed",
      .prune =
          [&] { prunePairBackups(record.CertPath, record.Domain, kKeptBackups, pair.settings); },
  };
  if (auto st = runFileTx(change, runner, verifier); !st) return fail(st.error());
  return util::certificateFingerprint(leaf.get());
}

}  // namespace korvane::tx
