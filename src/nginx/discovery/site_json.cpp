/*
 * Converts a scanned site to and from its JSON object, writing through visitSiteJson and reading
 * the same member names back.
 */
#include "activation/json_fields.h"
#include "nginx/discovery/site.h"

namespace korvane::nginx {
namespace {

using activation::fields::all;
using activation::fields::read;
using nlohmann::ordered_json;

}  // namespace

ordered_json toJson(const NginxSite& s) {
  ordered_json j = ordered_json::object();
  // ordered_json keeps insertion order, so the members stand in the order visitSiteJson visits
  // them.
  visitSiteJson(s, [&](const char* key, const auto& value) { j[key] = value; });
  return j;
}

Result<NginxSite> decodeNginxSite(const ordered_json& j) {
  if (auto st = activation::fields::expectObject(j, "site"); !st) return fail(st.error());
  NginxSite s;
  // The keys must match those of visitSiteJson, or a stored value is lost on reading. Block
  // offsets and the source hash are not stored, so a decoded site has them at 0 and empty and can
  // differ from the fresh one under ==.
  auto st = all({read(j, "bindingId", s.BindingID), read(j, "instanceId", s.InstanceID),
                 read(j, "domain", s.Domain), read(j, "serverNames", s.ServerNames),
                 read(j, "mode", s.Mode), read(j, "configPath", s.ConfigPath),
                 read(j, "certPath", s.CertPath), read(j, "keyPath", s.KeyPath),
                 read(j, "reason", s.Reason), read(j, "blockId", s.BlockID),
                 read(j, "listens", s.Listens), read(j, "managed", s.Managed),
                 read(j, "managedSnippet", s.ManagedSnippet),
                 read(j, "acmeHttpEligible", s.AcmeHTTPEligible), read(j, "acmeHttp", s.AcmeHTTP),
                 read(j, "listensIpv6", s.ListensIPv6), read(j, "listensTls", s.ListensTLS),
                 read(j, "certNotAfter", s.CertNotAfter), read(j, "certIssuer", s.CertIssuer)});
  if (!st) return fail(st.error());
  return s;
}

}  // namespace korvane::nginx
