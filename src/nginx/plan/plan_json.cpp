/*
 * Converts a plan to and from the JSON in which it is stored, and names the file that holds it.
 * toJson and decodeNginxPlan share their key names, so a key changed in one has to change in the
 * other or stored plans lose that field.
 */
#include "activation/json_fields.h"
#include "nginx/instance/settings.h"
#include "nginx/plan/plan.h"
#include "platform/env.h"
#include "util/json_time.h"

namespace korvane::nginx {
namespace {

using activation::fields::all;
using activation::fields::expectObject;
using activation::fields::read;
using nlohmann::ordered_json;


}  // namespace

std::string nginxPlanPath(const std::string& id) {
  // The id goes into the file name unchanged, so an id from outside must have its form checked
  // before it gets here.
  return platform::joinPath(platform::joinPath("config", "nginx-plans"), id + ".json");
}

ordered_json toJson(const NginxPlan& p) {
  ordered_json settings;
  agent::to_json(settings, p.Settings);
  ordered_json j = ordered_json::object();
  j["id"] = p.ID;
  j["site"] = toJson(p.Site);
  j["settings"] = settings;
  j["certPath"] = p.CertPath;
  j["keyPath"] = p.KeyPath;
  j["before"] = p.Before;
  j["after"] = p.After;
  j["beforeHash"] = p.BeforeHash;
  j["afterHash"] = p.AfterHash;
  j["createdAt"] = util::formatTimeJSON(p.CreatedAt);
  return j;
}

Result<NginxPlan> decodeNginxPlan(const ordered_json& j) {
  if (!j.is_object()) return fail("plan is not an object");
  NginxPlan p;
  // An absent or null site keeps the default one, but a site that is present and does not decode
  // rejects the whole plan.
  if (auto it = j.find("site"); it != j.end() && !it->is_null()) {
    auto site = decodeNginxSite(*it);
    if (!site) return failWrap("\"site\"", site.error());
    p.Site = std::move(*site);
  }
  if (auto it = j.find("settings"); it != j.end() && !it->is_null()) {
    auto s = decodeNginxSettings(*it);
    if (!s) return failWrap("\"settings\"", s.error());
    p.Settings = std::move(*s);
  }
  std::string createdAt;
  auto st = all({read(j, "id", p.ID), read(j, "certPath", p.CertPath),
                 read(j, "keyPath", p.KeyPath), read(j, "before", p.Before),
                 read(j, "after", p.After), read(j, "beforeHash", p.BeforeHash),
                 read(j, "afterHash", p.AfterHash), read(j, "createdAt", createdAt)});
  if (!st) return fail(st.error());
  // The time is read as text first; when that is empty, CreatedAt keeps its default and no parse
  // error arises.
  if (!createdAt.empty()) {
    auto t = util::parseTimeJSON(createdAt);
    if (!t) return failWrap("\"createdAt\"", t.error());
    p.CreatedAt = *t;
  }
  return p;
}

}  // namespace korvane::nginx
