/*
 * Builds an inventory of a device's certificates and marks which ones HAProxy frontends and the
 * web GUI use. The certificate list is required; version, frontends and web GUI reference are
 * optional and just leave their part unset. Usage is gathered by refid first, then joined to each
 * certificate.
 */
#include <algorithm>
#include <map>

#include "pfsense/rest.h"
#include "util/trim.h"

namespace korvane::pfsense {

Result<Inventory> Discover(const Context& ctx, const Client& client) {
  auto certs = client.ListCertificateDetails(ctx);
  if (!certs) return fail(certs.error());
  Inventory inv;
  if (auto v = client.Version(ctx)) inv.Version = *v;

  std::map<std::string, std::vector<std::string>> users;
  if (auto frontends = client.HAProxyFrontends(ctx)) {
    inv.HAProxy = true;
    for (const auto& f : *frontends)
      for (const auto& ref : f.CertRef) {
        auto& names = users[ref];
        // A frontend may list one refid twice; its name is kept once, in the order met.
        if (std::find(names.begin(), names.end(), f.Name) == names.end()) names.push_back(f.Name);
      }
  }
  std::string webgui;
  if (auto ref = client.WebGUICertRef(ctx)) {
    inv.WebGUI = true;
    webgui = util::trimSpace(*ref);
  }
  for (const auto& c : *certs) {
    if (util::trimSpace(c.RefID).empty()) continue;
    CertInfo info = describeCertificate(c.RefID, c.Descr, c.Type, c.Crt);
    if (auto it = users.find(c.RefID); it != users.end()) info.HAProxy = it->second;
    info.WebGUI = inv.WebGUI && webgui == c.RefID;
    inv.Certs.push_back(std::move(info));
  }
  // Certificates that share a refid keep the order the device listed them in.
  std::stable_sort(inv.Certs.begin(), inv.Certs.end(),
                   [](const CertInfo& a, const CertInfo& b) { return a.RefID < b.RefID; });
  // The optional parts above fail quietly; cancelled midway, the inventory
  // would look like a device without them.
  if (ctx.cancelToken().cancelled()) return fail(canceledError());
  return inv;
}

}  // namespace korvane::pfsense
