/*
 * Converts the operations script's requests and answers between JSON and their structs. Each
 * function stands alone and keeps no state. An answer line has two readings: decodeIISFailure
 * recognises a failure the script reported itself, decodeIISResult reads the fields of a success.
 */
#include "iis/request.h"

#include "iis/json_read.h"

namespace korvane::iis {

nlohmann::ordered_json toJson(const iisRequest& r) {
  nlohmann::ordered_json j;
  // These five keys are written even when empty or 0; the ones below only when set.
  j["action"] = r.Action;
  j["site"] = r.Site;
  j["domain"] = r.Domain;
  j["ip"] = r.IP;
  j["port"] = r.Port;
  auto optional = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("expectedThumbprint", r.ExpectedThumbprint);
  optional("thumbprint", r.Thumbprint);
  optional("pfxPath", r.PFXPath);
  if (r.RemoveCertificate) j["removeCertificate"] = true;
  optional("ruleName", r.RuleName);
  optional("store", r.Store);
  return j;
}

Result<iisRequest> decodeIISRequest(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return fail("json: request is not an object");
  iisRequest r;
  // Has to name the same text keys as toJson above; a key added only there would be lost on
  // decoding. The first field that does not read ends the decoding.
  for (auto [key, out] : {std::pair{"action", &r.Action}, {"site", &r.Site}, {"domain", &r.Domain},
                          {"ip", &r.IP}, {"expectedThumbprint", &r.ExpectedThumbprint},
                          {"thumbprint", &r.Thumbprint}, {"pfxPath", &r.PFXPath},
                          {"ruleName", &r.RuleName},
                          {"store", &r.Store}})
    if (auto st = readString(j, key, *out); !st) return fail(st.error());
  if (auto st = readInt(j, "port", r.Port); !st) return fail(st.error());
  if (auto st = readBool(j, "removeCertificate", r.RemoveCertificate); !st) return fail(st.error());
  return r;
}

// Does not look at "ok", so a caller has to rule out a failure with decodeIISFailure first.
Result<iisResult> decodeIISResult(std::string_view line) {
  auto j = parseJSON(line);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("json: answer is not an object");
  iisResult r;
  for (auto [key, out] : {std::pair{"thumbprint", &r.Thumbprint}, {"fingerprint", &r.Fingerprint},
                          {"store", &r.Store}})
    if (auto st = readString(*j, key, *out); !st) return fail(st.error());
  if (auto st = readBool(*j, "importedCert", r.ImportedCert); !st) return fail(st.error());
  // A missing or null "present" stays none, which callers can tell from an explicit false.
  if (auto present = j->find("present"); present != j->end() && !present->is_null()) {
    bool value = false;
    if (auto st = readBool(*j, "present", value); !st) return fail(st.error());
    r.Present = value;
  }
  return r;
}

std::optional<iisFailedAnswer> decodeIISFailure(std::string_view line) {
  auto j = parseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto ok = j->find("ok");
  // A missing or non-boolean "ok" is not taken for a reported failure.
  if (ok == j->end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  iisFailedAnswer f;
  // A field that does not read leaves the safe value: changed, nothing
  // imported that is known.
  (void)readString(*j, "error", f.Message);
  if (auto changed = j->find("changed"); changed != j->end() && changed->is_boolean()) f.Changed = *changed;
  // A run that changed nothing imported nothing either, whatever "importedCert" says.
  if (!f.Changed) return f;
  if (auto imported = j->find("importedCert"); imported != j->end() && imported->is_boolean())
    f.ImportedCert = *imported;
  else
    f.ImportedCert = true;
  return f;
}

nlohmann::ordered_json toJson(const iisResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = true;
  if (!r.Thumbprint.empty()) j["thumbprint"] = r.Thumbprint;
  if (!r.Fingerprint.empty()) j["fingerprint"] = r.Fingerprint;
  if (!r.Store.empty()) j["store"] = r.Store;
  if (r.ImportedCert) j["importedCert"] = true;
  // Tests whether there is a value, not the value itself: a known false is written too.
  if (r.Present) j["present"] = *r.Present;
  return j;
}

}  // namespace korvane::iis
