#include "gui/operations.h"

#include "certlist/reload_offer.h"
#include "certlist/renewal.h"

namespace korvane::gui {
namespace {

Status notBuilt(const char* what) { return fail(std::string(what) + " is not available in this build"); }

}  // namespace

GuiOperations::GuiOperations()
    : listServerCertificatesFunc(certlist::ListMirvoCertificates),
      addCertificateFunc([](const std::string&, const std::string&, const std::string&) {
        return notBuilt("adding a certificate");
      }),
      reloadPreflightFunc(certlist::NginxReloadPreflight),
      updateOneFunc(certlist::UpdateOneCertificate),
      forceRewriteFunc(certlist::ForceRewriteCertificate),
      updateAllFunc(certlist::UpdateAllCertificatesNow),
      scanDefaultNginxPathsFunc([] { return notBuilt("the nginx configuration scan"); }),
      scanCustomNginxPathsFunc(
          [](const std::vector<std::string>&) { return notBuilt("the nginx configuration scan"); }),
      activateFunc(cli::RunActivationFlow) {}

GuiOperations& guiOps() {
  static GuiOperations ops;
  return ops;
}

}  // namespace korvane::gui
