/*
 * Gives the certificate-list hooks their defaults and holds the process's one set of them.
 */
#include "agent/ops/certlist.h"

#include "db/database.h"

namespace korvane::agent {

namespace {

constexpr const char* kAbsent = "the certificate list is not part of this build";

}  // namespace

// The reading and deleting hooks work from the start; those set to kAbsent fail until replaced.
// The two reload hooks are not listed, as they keep the defaults from their declarations.
CertListOperations::CertListOperations()
    : getAllCertificatesFunc(db::GetAllCertificatesWrapper),
      deleteCertificateFunc(db::DeleteCertificateFromDBWrapper),
      printCertTableFunc([]() -> Status { return fail(kAbsent); }),
      listMirvoCertificatesFunc([]() -> Result<std::vector<CertSummary>> { return fail(kAbsent); }),
      addCertificateFunc(
          [](const std::string&, const std::string&, const std::string&) -> Status { return fail(kAbsent); }),
      updateOneCertificateFunc([](bool, const db::Certificate&) -> Status { return fail(kAbsent); }),
      forceRewriteCertificateFunc([](const db::Certificate&) -> Status { return fail(kAbsent); }),
      updateAllCertificatesFunc([]() -> Status { return fail(kAbsent); }),
      scanDefaultNginxPathsFunc([]() -> Status { return fail(kAbsent); }),
      scanCustomNginxPathsFunc([](const std::vector<std::string>&) -> Status { return fail(kAbsent); }) {}

// The set is allocated once and never destroyed, so it stays usable while other static objects are
// torn down at exit.
CertListOperations& certListOps() {
  static auto* ops = new CertListOperations();
  return *ops;
}

}  // namespace korvane::agent
