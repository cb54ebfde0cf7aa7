/*
 * Converts the registry and its bindings to ordered JSON and back through a tree. Decoding passes
 * each top-level member to readMap or readList with a decoder for one record, and errors gain the
 * key and record id on the way out, so a failure names the place of the bad value. Members left
 * out when writing are the ones whose absence decodes to the same default. What is written here is
 * also the form decodeRegistryFast accepts, so a key added or made optional has to change in both
 * readers.
 */
#include "activation/json_fields.h"
#include "util/json_time.h"
#include "nginx/discovery/registry.h"
#include "util/ordered_json.h"

namespace korvane::nginx {
namespace {

using activation::fields::all;
using activation::fields::expectObject;
using activation::fields::read;
using activation::fields::readList;
using nlohmann::ordered_json;

// Instances and the settings inside a binding both go through this function, so they have the same
// form; it also gives mapJson an encoder that returns its result.
ordered_json settingsJson(const NginxSettings& s) {
  ordered_json j;
  agent::to_json(j, s);
  return j;
}


// A read that fails and a text that is empty both return st, which is an error in the first case
// and success in the second. In either case out keeps the value it had, the default time point for
// a new record.
Status readTime(const ordered_json& j, const char* key, platform::TimePoint& out) {
  std::string text;
  if (auto st = read(j, key, text); !st || text.empty()) return st;
  auto t = util::parseTimeJSON(text);
  if (!t) return failWrap(std::string("\"") + key + "\"", t.error());
  out = *t;
  return {};
}

Result<activation::ServiceReport> decodeService(const ordered_json& j) {
  if (auto st = expectObject(j, "service"); !st) return fail(st.error());
  activation::ServiceReport r;
  // The braces evaluate every read in order before all() is called, so a failed member does not
  // stop the later ones from being read. The partly filled record is then discarded.
  auto st = all({read(j, "kind", r.Kind), read(j, "instanceId", r.InstanceID),
                 read(j, "version", r.Version), read(j, "binary", r.Binary),
                 read(j, "config", r.Config), read(j, "prefix", r.Prefix),
                 read(j, "error", r.Error)});
  if (!st) return fail(st.error());
  return r;
}

Result<nginxScanRecord> decodeScan(const ordered_json& j) {
  if (auto st = expectObject(j, "scan record"); !st) return fail(st.error());
  nginxScanRecord r;
  // A missing site is no error and leaves a default one. A bad one is wrapped here with "site" and
  // again in readMap with "scans" and the record's id.
  if (auto it = j.find("site"); it != j.end()) {
    auto site = decodeNginxSite(*it);
    if (!site) return failWrap("\"site\"", site.error());
    r.Site = std::move(*site);
  }
  auto st = all({read(j, "sourceHash", r.SourceHash), readTime(j, "scannedAt", r.ScannedAt)});
  if (!st) return fail(st.error());
  return r;
}

Result<prepareFailure> decodePrepareFailure(const ordered_json& j) {
  if (auto st = expectObject(j, "prepare failure"); !st) return fail(st.error());
  prepareFailure f;
  auto st = all({read(j, "message", f.Message), readTime(j, "at", f.At)});
  if (!st) return fail(st.error());
  return f;
}

// An object of records; absent or null is empty, so is a null record.
template <class T, class Decode>
Status readMap(const ordered_json& j, const char* key, std::map<std::string, T>& out,
               Decode decode) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return fail(std::string("\"") + key + "\": expected an object");
  for (const auto& [id, value] : it->items()) {
    if (value.is_null()) {
      // The id stays in the map with a default record, so a null entry still counts as a member.
      out[id] = T{};
      continue;
    }
    // The first bad record ends the loop with the earlier ones already in out; decodeNginxRegistry
    // then drops the whole registry, so no partial result reaches a caller.
    auto item = decode(value);
    if (!item) return failWrap(std::string("\"") + key + "\" \"" + id + "\"", item.error());
    out[id] = std::move(*item);
  }
  return {};
}

template <class T, class Encode>
ordered_json mapJson(const std::map<std::string, T>& m, Encode encode) {
  // Keys of a map are unique and many: append without looking each one up.
  ordered_json j = ordered_json::object();
  // The ordered object stores its members in a vector, so reserving keeps large subtrees from
  // being moved as it grows.
  j.get_ref<ordered_json::object_t&>().reserve(m.size());
  for (const auto& [id, value] : m) util::appendMember(j, id, encode(value));
  return j;
}

ordered_json scanJson(const nginxScanRecord& r) {
  return ordered_json{{"site", toJson(r.Site)},
                      {"sourceHash", r.SourceHash},
                      {"scannedAt", util::formatTimeJSON(r.ScannedAt)}};
}

ordered_json failureJson(const prepareFailure& f) {
  return ordered_json{{"message", f.Message}, {"at", util::formatTimeJSON(f.At)}};
}

}  // namespace

// Members appear in the file in the order they are assigned here.
ordered_json toJson(const NginxBinding& b) {
  ordered_json j = ordered_json::object();
  j["id"] = b.ID;
  j["domain"] = b.Domain;
  j["instanceId"] = b.InstanceID;
  j["mode"] = b.Mode;
  j["configPath"] = b.ConfigPath;
  j["settings"] = settingsJson(b.Settings);
  j["certPath"] = b.CertPath;
  j["keyPath"] = b.KeyPath;
  // A plan that holds JSON null is left out as if there were none, which is also how
  // decodeNginxBinding reads a null.
  if (b.Plan && !b.Plan->is_null()) j["plan"] = *b.Plan;
  j["authorizedAt"] = util::formatTimeJSON(b.AuthorizedAt);
  if (b.Managed) j["managed"] = true;
  if (b.Auto) j["auto"] = true;
  return j;
}

Result<NginxBinding> decodeNginxBinding(const ordered_json& j) {
  if (auto st = expectObject(j, "binding"); !st) return fail(st.error());
  NginxBinding b;
  if (auto it = j.find("settings"); it != j.end()) {
    auto s = decodeNginxSettings(*it);
    if (!s) return failWrap("\"settings\"", s.error());
    b.Settings = std::move(*s);
  }
  if (auto it = j.find("plan"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("\"plan\": expected an object");
    // The plan is copied whole and only checked to be an object, so members this code knows
    // nothing of survive a read and a write.
    b.Plan = *it;
  }
  auto st = all({read(j, "id", b.ID), read(j, "domain", b.Domain),
                 read(j, "instanceId", b.InstanceID), read(j, "mode", b.Mode),
                 read(j, "configPath", b.ConfigPath), read(j, "certPath", b.CertPath),
                 read(j, "keyPath", b.KeyPath), readTime(j, "authorizedAt", b.AuthorizedAt),
                 read(j, "managed", b.Managed), read(j, "auto", b.Auto)});
  if (!st) return fail(st.error());
  return b;
}

// Instances and bindings are written even when empty, the other three only when filled. An empty
// registry comes out as an object with just "instances" and "bindings", each an empty object.
ordered_json toJson(const nginxRegistry& r) {
  ordered_json j = ordered_json::object();
  j["instances"] = mapJson(r.Instances, settingsJson);
  // toJson is overloaded, so its bare name could not be deduced as the encoder; the lambda picks
  // the binding version.
  j["bindings"] = mapJson(r.Bindings, [](const NginxBinding& b) { return toJson(b); });
  if (!r.Scans.empty()) j["scans"] = mapJson(r.Scans, scanJson);
  if (!r.Services.empty()) {
    j["services"] = ordered_json::array();
    for (const auto& s : r.Services) j["services"].push_back(activation::toJson(s));
  }
  if (!r.PrepareErrors.empty()) j["prepareErrors"] = mapJson(r.PrepareErrors, failureJson);
  return j;
}

Result<nginxRegistry> decodeNginxRegistry(const ordered_json& j) {
  if (auto st = expectObject(j, "registry"); !st) return fail(st.error());
  nginxRegistry r;
  // A null document that passes expectObject is an empty registry.
  if (j.is_null()) return r;
  auto st = all({readMap(j, "instances", r.Instances, decodeNginxSettings),
                 readMap(j, "bindings", r.Bindings, decodeNginxBinding),
                 readMap(j, "scans", r.Scans, decodeScan),
                 readList(j, "services", r.Services, decodeService),
                 readMap(j, "prepareErrors", r.PrepareErrors, decodePrepareFailure)});
  if (!st) return fail(st.error());
  return r;
}

}  // namespace korvane::nginx
