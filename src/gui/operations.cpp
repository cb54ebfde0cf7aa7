#include "gui/operations.h"

#include "certlist/console_manager.h"
#include "certlist/nginx_import.h"
#include "certlist/reload_offer.h"
#include "certlist/renewal.h"

namespace korvane::gui {

GuiOperations::GuiOperations()
    : listServerCertificatesFunc(certlist::ListMirvoCertificates),
      addCertificateFunc(certlist::AddCertificateForGui),
      reloadPreflightFunc(certlist::NginxReloadPreflight),
      updateOneFunc(certlist::UpdateOneCertificate),
      forceRewriteFunc(certlist::ForceRewriteCertificate),
      updateAllFunc(certlist::UpdateAllCertificatesNow),
      scanDefaultNginxPathsFunc(certlist::ScanDefaultNginxPaths),
      scanCustomNginxPathsFunc(certlist::ScanCustomNginxPaths),
      activateFunc(cli::RunActivationFlow) {}

GuiOperations& guiOps() {
  static GuiOperations ops;
  return ops;
}

}  // namespace korvane::gui
