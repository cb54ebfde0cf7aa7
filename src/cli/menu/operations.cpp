#include "cli/menu/operations.h"

#include "certlist/reload_offer.h"
#include "certlist/renewal.h"
#include "db/database.h"
#include "schedule/schtasks.h"

namespace korvane::cli {
namespace {

Status notBuilt(const char* what) {
  return fail(std::string(what) + " is not available in this build");
}

}  // namespace

platform::Hook<Status()> printCertTableFunc{[] { return notBuilt("the certificate table"); }};
platform::Hook<Result<std::vector<certlist::CertSummary>>()> listMirvoCertificatesFunc{
    certlist::ListMirvoCertificates};
platform::Hook<Status(const std::string&, const std::string&, const std::string&)>
    addCertificateFunc{[](const std::string&, const std::string&, const std::string&) {
      return notBuilt("adding a certificate");
    }};
platform::Hook<Result<std::vector<db::Certificate>>()> getAllCertificatesFunc{
    db::GetAllCertificatesWrapper};
platform::Hook<Status(int64_t)> deleteCertificateFunc{db::DeleteCertificateFromDBWrapper};
platform::Hook<std::string()> reloadPreflightFunc{certlist::NginxReloadPreflight};
platform::Hook<Status(bool, const db::Certificate&)> updateOneCertificateFunc{
    certlist::UpdateOneCertificate};
platform::Hook<Status(const db::Certificate&)> forceRewriteCertificateFunc{
    certlist::ForceRewriteCertificate};
platform::Hook<Status()> updateAllCertificatesFunc{certlist::UpdateAllCertificatesNow};
platform::Hook<Status()> scanDefaultNginxPathsFunc{
    [] { return notBuilt("the nginx configuration scan"); }};
platform::Hook<Status(const std::vector<std::string>&)> scanCustomNginxPathsFunc{
    [](const std::vector<std::string>&) { return notBuilt("the nginx configuration scan"); }};
platform::Hook<Status(const std::string&)> createDailyTaskFunc{schedule::CreateOrReplaceTask};

}  // namespace korvane::cli
