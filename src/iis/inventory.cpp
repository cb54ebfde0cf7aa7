/*
 * Runs the inventory script and turns its answer into typed sites and bindings. callIISInventory
 * passes the last output line to parseIISInventory, which trims, limits and parses it before
 * decodeIISInventory walks down through sites to bindings. The first error at any level rejects
 * the whole inventory, so callers do not see a partial one. toJson goes the other way with the
 * same keys, so its output can be decoded again.
 */
#include "iis/inventory.h"

#include "iis/json_read.h"
#include "iis/runner.h"
#include "iis/scripts.h"

namespace korvane::iis {
namespace {

using nlohmann::ordered_json;

// A missing or null key leaves the field's default in place; a value of the wrong type fails the
// binding and with it the inventory.
Result<iisInventoryBinding> decodeBinding(const ordered_json& j) {
  if (!j.is_object()) return fail("json: binding is not an object");
  iisInventoryBinding b;
  // Each pair ties a JSON key to the field it fills. Only the first entry spells out std::pair:
  // the loop takes its element type from that one and converts the others to it. A new string
  // field needs an entry here and one in toJson.
  for (auto [key, out] : {std::pair{"protocol", &b.Protocol}, {"bindingInformation", &b.BindingInformation},
                          {"certificateHash", &b.CertificateHash},
                          {"certificateStoreName", &b.CertificateStoreName}, {"certIssuer", &b.CertIssuer}})
    if (auto st = readString(j, key, *out); !st) return fail(st.error());
  if (auto st = readInt(j, "sslFlags", b.SslFlags); !st) return fail(st.error());
  if (auto st = readBool(j, "certFound", b.CertFound); !st) return fail(st.error());
  if (auto st = readInt(j, "certNotAfter", b.CertNotAfter); !st) return fail(st.error());
  return b;
}

Result<iisInventorySite> decodeSite(const ordered_json& j) {
  if (!j.is_object()) return fail("json: site is not an object");
  iisInventorySite s;
  for (auto [key, out] : {std::pair{"name", &s.Name}, {"state", &s.State}, {"physicalPath", &s.PhysicalPath}})
    if (auto st = readString(j, key, *out); !st) return fail(st.error());
  if (auto st = readInt(j, "id", s.ID); !st) return fail(st.error());
  // readList also accepts a bare object, so a site whose single binding is not wrapped in an array
  // still decodes.
  auto bindings = readList(j, "bindings");
  if (!bindings) return fail(bindings.error());
  for (const auto& b : *bindings) {
    auto decoded = decodeBinding(b);
    if (!decoded) return fail(decoded.error());
    s.Bindings.push_back(std::move(*decoded));
  }
  return s;
}

ordered_json toJson(const iisInventoryBinding& b) {
  return {{"protocol", b.Protocol},
          {"bindingInformation", b.BindingInformation},
          {"sslFlags", b.SslFlags},
          {"certificateHash", b.CertificateHash},
          {"certificateStoreName", b.CertificateStoreName},
          {"certFound", b.CertFound},
          {"certNotAfter", b.CertNotAfter},
          {"certIssuer", b.CertIssuer}};
}

}  // namespace

ordered_json toJson(const iisInventory& inv) {
  if (!inv.Installed) return {{"installed", false}};
  // An explicit array, so that an installation without sites is written as [] and not as null.
  ordered_json sites = ordered_json::array();
  for (const auto& s : inv.Sites) {
    ordered_json bindings = ordered_json::array();
    for (const auto& b : s.Bindings) bindings.push_back(toJson(b));
    sites.push_back({{"name", s.Name},
                     {"id", s.ID},
                     {"state", s.State},
                     {"physicalPath", s.PhysicalPath},
                     {"bindings", std::move(bindings)}});
  }
  return {{"installed", true},
          {"version", inv.Version},
          {"rewriteInstalled", inv.RewriteInstalled},
          {"sites", std::move(sites)}};
}

Result<iisInventory> decodeIISInventory(const ordered_json& j) {
  if (!j.is_object()) return fail("json: inventory is not an object");
  iisInventory inv;
  if (auto st = readBool(j, "installed", inv.Installed); !st) return fail(st.error());
  if (auto st = readString(j, "version", inv.Version); !st) return fail(st.error());
  if (auto st = readBool(j, "rewriteInstalled", inv.RewriteInstalled); !st) return fail(st.error());
  auto sites = readList(j, "sites");
  if (!sites) return fail(sites.error());
  inv.Sites.reserve(sites->size());
  for (const auto& s : *sites) {
    auto decoded = decodeSite(s);
    if (!decoded) return fail(decoded.error());
    inv.Sites.push_back(std::move(*decoded));
  }
  return inv;
}

Result<iisInventory> parseIISInventory(std::string_view answer) {
  const std::string text = trimAnswer(answer);
  // The size is checked after trimming and before parsing, so an oversized answer costs no parse.
  // The limit is 8 << 20 = 8388608 bytes, and a text of exactly that size passes.
  if (text.size() > kMaxInventoryBytes) return fail("IIS inventory is too large");
  auto j = parseJSON(text);
  if (!j) return failWrap("invalid IIS inventory JSON", j.error());
  auto inv = decodeIISInventory(*j);
  // Bad syntax and a bad shape get the same prefix; the wrapped error tells them apart.
  if (!inv) return failWrap("invalid IIS inventory JSON", inv.error());
  return inv;
}

Result<iisInventory> callIISInventory() {
  // The last argument is where callIIS passes its password; an inventory request has none.
  auto out = runIISTemplate(inventoryScriptText(), kInventoryScriptName, {{"action", "inventory"}},
                            kInventoryLimit, "");
  if (!out) return fail(out.error());
  return parseIISInventory(lastLine(*out));
}

platform::Hook<Result<iisInventory>()> iisInventoryFunc{callIISInventory};

}  // namespace korvane::iis
