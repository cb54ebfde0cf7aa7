#include "activation/json_fields.h"
#include "nginx/discovery/site.h"

namespace korvane::nginx {
namespace {

using activation::fields::all;
using activation::fields::read;
using nlohmann::ordered_json;

void putText(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putFlag(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

ordered_json toJson(const NginxSite& s) {
  ordered_json j = ordered_json::object();
  j["bindingId"] = s.BindingID;
  j["instanceId"] = s.InstanceID;
  j["domain"] = s.Domain;
  j["serverNames"] = s.ServerNames;
  j["mode"] = s.Mode;
  j["configPath"] = s.ConfigPath;
  putText(j, "certPath", s.CertPath);
  putText(j, "keyPath", s.KeyPath);
  putText(j, "reason", s.Reason);
  putText(j, "blockId", s.BlockID);
  if (!s.Listens.empty()) j["listens"] = s.Listens;
  putFlag(j, "managed", s.Managed);
  putText(j, "managedSnippet", s.ManagedSnippet);
  putFlag(j, "acmeHttpEligible", s.AcmeHTTPEligible);
  putFlag(j, "acmeHttp", s.AcmeHTTP);
  putFlag(j, "listensIpv6", s.ListensIPv6);
  putFlag(j, "listensTls", s.ListensTLS);
  if (s.CertNotAfter != 0) j["certNotAfter"] = s.CertNotAfter;
  putText(j, "certIssuer", s.CertIssuer);
  return j;
}

Result<NginxSite> decodeNginxSite(const ordered_json& j) {
  if (auto st = activation::fields::expectObject(j, "site"); !st) return fail(st.error());
  NginxSite s;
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
