// ApplyCertForDomain: the domain's record fetched again from its source and
// handed to the nginx deployment of its "nginx:" section.
#include <fmt/format.h>

#include "agent/deploy_errors.h"
#include "agent/ops/nginx.h"
#include "certlist/extra_targets.h"
#include "certlist/reload.h"
#include "certlist/renewal.h"
#include "certlist/shared_files.h"
#include "certlist/sources.h"
#include "db/database.h"
#include "util/cert_info.h"
#include "util/files.h"
#include "util/quote.h"

namespace korvane::certlist {
namespace {

using agent::FetchError;
using agent::WriteError;

// A store that does not open, a failed lookup and a record with an empty Domain all end in the
// same "not found" FetchError.
Result<db::Certificate> storedRecord(const std::string& domain) {
  auto store = db::OpenStore();
  Result<db::Certificate> record =
      store ? (*store)->GetDomainCertificate(domain) : Result<db::Certificate>(fail(store.error()));
  if (!record || record->Domain.empty())
    return fail(FetchError(
        Error(fmt::format("local cert record not found for domain {}", util::quoteText(domain)))));
  return record;
}

// Works on its own copy of the record and replaces only the pair, the validity dates and the
// status; the other fields stay as stored. Any source other than kSourceWest is fetched through
// GetMirvoCertificate().
Result<db::Certificate> refreshed(db::Certificate record) {
  auto texts = record.CertSource == kSourceWest ? GetWestCert(record.Domain)
                                                : GetMirvoCertificate(record.Domain);
  if (!texts) return fail(FetchError(std::move(texts.error())));
  if (auto st = onlyCertificates(*texts); !st) return fail(FetchError(std::move(st.error())));
  auto cert = util::ParseCertificate(texts->cert);
  if (!cert) return fail(FetchError(Error::wrap("parse cert", cert.error())));
  record.PublicKey = fullChain(*texts);
  record.PrivateKey = texts->key;
  // The dates come from the parsed certificate itself, so they match the pair just fetched.
  Validity v = validityOf(cert->get());
  record.CreateTime = v.notBefore;
  record.ExpireTime = v.notAfter;
  record.Status = "有效";
  return record;
}

// The section was turned off since the caller looked: files, reload, targets.
// The pair is checked as the nginx deployment checks it, and files another
// record names with a different pair stay as they are.
Status writeInstead(const db::Certificate& record) {
  // Both checks come before the first file update, so a pair that fails validation or clashes with
  // a shared file returns without reaching updateCertificateFiles().
  if (auto leaf = util::validateDeployCertificate(record.Domain, record.PublicKey, record.PrivateKey);
      !leaf)
    return fail(agent::NginxDeployError(agent::reason::kCertificateInvalid, std::move(leaf.error())));
  if (auto s = sharedFilesAllow(record, true); !s) return fail(WriteError(std::move(s.error())));
  if (auto s = updateCertificateFiles(record); !s) return fail(WriteError(std::move(s.error())));
  if (auto s = db::UpdateCertificateInDBWrapper(record); !s)
    return fail(WriteError(Error::wrap("update db", s.error())));
  // From here errors are collected instead of returned: a failed reload must not keep the new pair
  // from the extra targets. At most two gather, one for the reload and one TargetError holding
  // every target's failure.
  std::vector<Error> errors;
  if (auto s = executeRestartCmd(); !s) errors.push_back(agent::ReloadError(std::move(s.error())));
  auto failures = dispatchExtraTargetsFunc(record.Domain, record.PublicKey, record.PrivateKey);
  if (!failures.empty()) errors.push_back(agent::TargetError(std::move(failures)));
  if (errors.empty()) return {};
  // A lone error is returned as it is, not wrapped in a join.
  if (errors.size() == 1) return fail(std::move(errors.front()));
  return fail(Error::join(std::move(errors)));
}

}  // namespace

// Each step returns on its own failure, so nothing is deployed unless the fetch and the checks in
// refreshed() succeeded. The nginx settings are read after the fetch, and their enabled flag picks
// between the nginx deployment and writeInstead(), which updates the database itself.
Status ApplyCertForDomain(const std::string& domain) {
  auto stored = storedRecord(domain);
  if (!stored) return fail(std::move(stored.error()));
  auto record = refreshed(std::move(*stored));
  if (!record) return fail(std::move(record.error()));
  auto nginx = agent::nginxOps().nginxSettingsFunc(domain);
  if (!nginx)
    return fail(agent::NginxDeployError(agent::reason::kNginxConfigFailed, std::move(nginx.error())));
  if (!nginx->enabled) return writeInstead(*record);
  if (auto served = agent::nginxOps().deployNginxFunc(nginx->settings, *record); !served)
    return fail(std::move(served.error()));
  // The record is saved only once nginx has taken the pair, so a failed deployment leaves this
  // update undone. If the save fails, the deployment stands, and the error text says so.
  if (auto s = db::UpdateCertificateInDBWrapper(*record); !s)
    return fail(WriteError(Error::wrap("TLS deployed but inventory update failed", s.error())));
  return {};
}

}  // namespace korvane::certlist
