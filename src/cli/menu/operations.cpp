/*
 * Defines process-wide, replaceable certificate operations, each a hook that starts out holding a
 * function of certlist or, for reading all records, of db. The signature in each hook fixes what a
 * replacement must accept and return: deletion goes by id, while updating and rewriting take the
 * whole record. A hook's default and its extern declaration in the header must keep the same
 * signature, or the build breaks.
 */
#include "cli/menu/operations.h"

#include "certlist/console_manager.h"
#include "certlist/nginx_import.h"
#include "certlist/reload_offer.h"
#include "certlist/renewal.h"
#include "db/database.h"

namespace korvane::cli {

platform::Hook<Status()> printCertTableFunc{certlist::PrintCertTable};
platform::Hook<Result<std::vector<certlist::CertSummary>>()> listMirvoCertificatesFunc{
    certlist::ListMirvoCertificates};
platform::Hook<Status(const std::string&, const std::string&, const std::string&)>
    addCertificateFunc{certlist::AddCertificateForGui};
platform::Hook<Result<std::vector<db::Certificate>>()> getAllCertificatesFunc{
    db::GetAllCertificatesWrapper};
platform::Hook<Status(int64_t)> deleteCertificateFunc{certlist::DeleteCertificateForGui};
platform::Hook<std::string()> reloadPreflightFunc{certlist::NginxReloadPreflight};
// The bool is the force flag and comes before the record.
platform::Hook<Status(bool, const db::Certificate&)> updateOneCertificateFunc{
    certlist::UpdateOneCertificate};
platform::Hook<Status(const db::Certificate&)> forceRewriteCertificateFunc{
    certlist::ForceRewriteCertificate};
platform::Hook<Status()> updateAllCertificatesFunc{certlist::UpdateAllCertificatesNow};
platform::Hook<Status()> scanDefaultNginxPathsFunc{certlist::ScanDefaultNginxPaths};
platform::Hook<Status(const std::vector<std::string>&)> scanCustomNginxPathsFunc{
    certlist::ScanCustomNginxPaths};

}  // namespace korvane::cli
