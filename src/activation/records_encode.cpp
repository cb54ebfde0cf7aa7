/*
 * Builds the JSON tree of each record, which compact then turns into text. ordered_json keeps keys
 * in the order of insertion, so the order of statements and initializers here is the order on the
 * wire. The put helpers leave out a key whose value is empty or zero, while a direct assignment
 * writes it whatever the value. heartbeatBody promises the same text as compact(toJson(r)), so a
 * change of key, order or omission in a heartbeat, service or domain has to be matched there.
 */
#include <string>
#include <vector>

#include "activation/records.h"

namespace korvane::activation {
namespace {

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
Json listOf(const std::vector<T>& items) {
  // Starting from an array and not from a default Json, which is null, makes an empty list come
  // out as [].
  Json out = Json::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

}  // namespace

Json toJson(const ActivateRequest& r) {
  return Json{{"code", r.Code}, {"hostname", r.Hostname}, {"agentVersion", r.AgentVersion}};
}

Json toJson(const ServiceReport& r) {
  return Json{{"kind", r.Kind},     {"instanceId", r.InstanceID}, {"version", r.Version},
              {"binary", r.Binary}, {"config", r.Config},         {"prefix", r.Prefix},
              {"error", r.Error}};
}

Json toJson(const DomainEntry& r) {
  Json j = Json::object();
  // Flags are assigned directly so that false is sent too, and so are name and prepareError when
  // empty. An otherwise empty entry thus still carries nine keys: the seven flags and these two
  // texts.
  j["safeDeploy"] = r.SafeDeploy;
  putText(j, "bindingId", r.BindingID);
  putText(j, "instanceId", r.InstanceID);
  putText(j, "mode", r.Mode);
  putText(j, "configPath", r.ConfigPath);
  j["authorized"] = r.Authorized;
  putText(j, "reason", r.Reason);
  j["name"] = r.Name;
  j["hasLocalConfig"] = r.HasLocalConfig;
  j["safeNginx"] = r.SafeNginx;
  putText(j, "blockId", r.BlockID);
  putList(j, "serverNames", r.ServerNames);
  putList(j, "listens", r.Listens);
  j["managed"] = r.Managed;
  j["acmeHttp"] = r.AcmeHTTP;
  j["acmeHttpEligible"] = r.AcmeHTTPEligible;
  putInt(j, "certNotAfter", r.CertNotAfter);
  putText(j, "certIssuer", r.CertIssuer);
  j["prepareError"] = r.PrepareError;
  return j;
}

Json toJson(const HeartbeatRequest& r) {
  Json j = Json::object();
  j["version"] = r.Version;
  j["platform"] = r.Platform;
  j["deployProtocolVersion"] = r.DeployProtocolVersion;
  // The parentheses matter: with braces the initializer-list constructor would wrap the list in
  // another array.
  j["capabilities"] = Json(r.Capabilities);
  j["approvalMode"] = r.ApprovalMode;
  j["system"] = Json{{"osName", r.System.OsName}, {"arch", r.System.Arch}};
  j["services"] = listOf(r.Services);
  j["certCount"] = r.CertCount;
  // domains is the only member of the heartbeat that disappears when empty; capabilities, services
  // and publishedChallenges stay as [].
  if (!r.Domains.empty()) j["domains"] = listOf(r.Domains);
  j["publishedChallenges"] = Json(r.PublishedChallenges);
  return j;
}

Json toJson(const DeployResultRequest& r) {
  Json j = Json::object();
  j["taskId"] = r.TaskId;
  j["status"] = r.Status;
  putText(j, "reasonCode", r.ReasonCode);
  putText(j, "errorMessage", r.ErrorMessage);
  putText(j, "fingerprint", r.Fingerprint);
  putInt(j, "verifiedAt", r.VerifiedAt);
  return j;
}

Json toJson(const SiteDiscoveryRequest& r) {
  Json j = Json::object();
  j["domains"] = Json(r.Domains);
  // A port of 0 means the key is not sent at all.
  putInt(j, "httpsPort", r.HttpsPort);
  return j;
}

Json toJson(const PendingTask& r) {
  Json j = Json::object();
  j["expectedFingerprint"] = r.ExpectedFingerprint;
  putText(j, "bindingId", r.BindingID);
  j["taskId"] = r.TaskId;
  j["domain"] = r.Domain;
  j["certId"] = r.CertId;
  j["redirect"] = r.Redirect;
  return j;
}

Json toJson(const Challenge& r) {
  return Json{{"token", r.Token}, {"keyAuthorization", r.KeyAuthorization},
              {"bindingId", r.BindingID}};
}

Json toJson(const HeartbeatResponseData& r) {
  // PrepareItem has no toJson overload, so listOf cannot be used and its objects are built in
  // place.
  Json prepare = Json::array();
  for (const auto& p : r.Prepare) prepare.push_back(Json{{"bindingId", p.BindingID}});
  return Json{{"ok", r.Ok},
              {"serverTime", r.ServerTime},
              {"pendingTasks", listOf(r.PendingTasks)},
              {"challenges", listOf(r.Challenges)},
              {"prepare", std::move(prepare)},
              {"config", Json{{"heartbeatInterval", r.Config.HeartbeatInterval}}}};
}

Json toJson(const DeployCertificate& r) {
  return Json{{"crt", r.Crt}, {"key", r.Key}, {"ic", r.IC}};
}

std::string compact(const Json& j) {
  // Bytes that are not UTF-8 go out as U+FFFD instead of failing the call.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane::activation
