/*
 * Hooks this namespace's functions into the shared operation set, so callers can reach scans,
 * record changes and reload checks through agent/ops/certlist.h alone. Each slot receives a plain
 * function that carries no state of its own.
 */
#include "certlist/operations.h"

#include "agent/ops/certlist.h"
#include "certlist/console_manager.h"
#include "certlist/nginx_import.h"
#include "certlist/reload_offer.h"
#include "certlist/renewal.h"
#include "certlist/sources.h"

namespace korvane::certlist {

void installCertListOperations() {
  // Held by reference: installs into a copy would be lost on return.
  auto& ops = agent::certListOps();
  ops.maybeAutoSetReloadCommandFunc.install(MaybeAutoSetReloadCommand);
  ops.printCertTableFunc.install(PrintCertTable);
  ops.listMirvoCertificatesFunc.install(ListMirvoCertificates);
  ops.addCertificateFunc.install(AddCertificateForGui);
  ops.reloadPreflightFunc.install(NginxReloadPreflight);
  ops.updateOneCertificateFunc.install(UpdateOneCertificate);
  ops.forceRewriteCertificateFunc.install(ForceRewriteCertificate);
  ops.updateAllCertificatesFunc.install(UpdateAllCertificatesNow);
  ops.scanDefaultNginxPathsFunc.install(ScanDefaultNginxPaths);
  ops.scanCustomNginxPathsFunc.install(ScanCustomNginxPaths);
}

}  // namespace korvane::certlist
