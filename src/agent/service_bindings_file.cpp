/*
 * Keeps the service bindings in one JSON file, an object whose keys are binding ids. Reading goes
 * from the file's text through a nesting check and a parse to one decode per entry, and a single
 * bad entry fails the whole read. Saving reads the table, puts one binding in and writes
 * everything back. readServiceBindings takes no lock itself, so loadServiceBindings and
 * saveServiceBinding take the state files lock before they call it.
 */
#include <mutex>

#include "agent/challenge_files.h"
#include "agent/locks.h"
#include "agent/service_bindings.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_depth.h"

namespace korvane::agent {
namespace {

using Json = nlohmann::ordered_json;

// 64 << 20 is 67,108,864 bytes (64 MiB), the limit handed to readFile.
constexpr size_t kMaxFileBytes = 64 << 20;

Json commandJson(const LocalCommand& c) {
  Json j = Json::object();
  j["binary"] = c.Binary;
  // An empty list is written as null, not []. readCommand takes null as absent, so the list is
  // still empty after a round trip.
  j["args"] = c.Args.empty() ? Json(nullptr) : Json(c.Args);
  if (!c.WorkingDir.empty()) j["workingDir"] = c.WorkingDir;
  return j;
}

// Absent and null keys leave the field as it is.
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

Status readText(const Json& j, const char* key, std::string& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_string()) return fail(std::string("\"") + key + "\": expected a string");
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& j, const char* key, bool& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return fail(std::string("\"") + key + "\": expected a boolean");
  out = v->get<bool>();
  return {};
}

Status readInt(const Json& j, const char* key, int64_t& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  // 443 passes, while 443.0 (held as a float) and "443" (a string) are refused.
  if (!v->is_number_integer()) return fail(std::string("\"") + key + "\": expected an integer");
  out = v->get<int64_t>();
  return {};
}

// Arguments are appended to out, so out.Args has to be empty on entry, as in the fresh binding
// that decodeServiceBinding passes. A failure can leave out partly filled; the caller then drops
// the whole binding.
Status readCommand(const Json& j, const char* key, LocalCommand& out) {
  const Json* v = member(j, key);
  if (!v) return {};
  if (!v->is_object()) return fail(std::string("\"") + key + "\": expected an object");
  if (auto st = readText(*v, "binary", out.Binary); !st) return failWrap(key, st.error());
  if (auto st = readText(*v, "workingDir", out.WorkingDir); !st) return failWrap(key, st.error());
  const Json* args = member(*v, "args");
  if (!args) return {};
  if (!args->is_array()) return fail(std::string(key) + ": \"args\": expected a list");
  for (const auto& a : *args) {
    if (!a.is_string()) return fail(std::string(key) + ": \"args\": expected texts");
    out.Args.push_back(a.get<std::string>());
  }
  return {};
}

// The id is stored twice, as the key and inside the entry. Requiring both to agree lets code that
// finds a binding by key rely on its ID: key "a" over an entry with id "b" is an error.
Status checkEntry(const std::string& key, const ServiceBinding& b) {
  if (!validBindingId(key)) return fail("invalid service binding id: " + key);
  if (b.ID != key) return fail("service binding " + key + " holds another id");
  return {};
}

}  // namespace

std::string serviceBindingsPath() { return platform::joinPath("config", "service-bindings.json"); }

// Fields left out here are the ones decodeServiceBinding leaves at their defaults when absent. A
// new field has to be added to both functions, or it is lost on the next save.
Json toJson(const ServiceBinding& b) {
  Json j = Json::object();
  j["id"] = b.ID;
  j["domain"] = b.Domain;
  j["mode"] = b.Mode;
  j["verifyAddress"] = b.VerifyAddress;
  if (!b.ConfigPath.empty()) j["configPath"] = b.ConfigPath;
  if (!b.CertPath.empty()) j["certPath"] = b.CertPath;
  if (!b.KeyPath.empty()) j["keyPath"] = b.KeyPath;
  j["check"] = commandJson(b.Check);
  j["reload"] = commandJson(b.Reload);
  if (!b.IISSite.empty()) j["iisSite"] = b.IISSite;
  if (!b.IISIP.empty()) j["iisIp"] = b.IISIP;
  if (b.IISPort != 0) j["iisPort"] = b.IISPort;
  if (b.IISCreate) j["iisCreate"] = true;
  if (b.Auto) j["auto"] = true;
  return j;
}

Result<ServiceBinding> decodeServiceBinding(const Json& j) {
  if (!j.is_object()) return fail("service binding is not an object");
  ServiceBinding b;
  // Each pair deduces to const char* and std::string*, so keys of different lengths still form one
  // list. The pointers write straight into b.
  for (auto [key, out] :
       {std::pair{"id", &b.ID}, std::pair{"domain", &b.Domain}, std::pair{"mode", &b.Mode},
        std::pair{"verifyAddress", &b.VerifyAddress}, std::pair{"configPath", &b.ConfigPath},
        std::pair{"certPath", &b.CertPath}, std::pair{"keyPath", &b.KeyPath},
        std::pair{"iisSite", &b.IISSite}, std::pair{"iisIp", &b.IISIP}}) {
    if (auto st = readText(j, key, *out); !st) return fail(st.error());
  }
  if (auto st = readCommand(j, "check", b.Check); !st) return fail(st.error());
  if (auto st = readCommand(j, "reload", b.Reload); !st) return fail(st.error());
  if (auto st = readInt(j, "iisPort", b.IISPort); !st) return fail(st.error());
  if (auto st = readBool(j, "iisCreate", b.IISCreate); !st) return fail(st.error());
  if (auto st = readBool(j, "auto", b.Auto); !st) return fail(st.error());
  return b;
}

Result<ServiceBindingTable> readServiceBindings() {
  const std::string path = serviceBindingsPath();
  auto text = platform::env().readFile(path, kMaxFileBytes);
  if (!text) {
    // Only a missing file means an empty table. Other read errors are passed on, so callers can
    // tell "no bindings" from "cannot tell".
    if (platform::isNotFound(text.error())) return ServiceBindingTable{};
    return fail(text.error());
  }
  // Runs before the parse, so text nested too deeply is refused before a document is built from
  // it.
  if (auto deep = util::checkJsonNesting(*text); !deep) return failWrap("decode " + path, deep.error());
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into a failure.
  auto doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("decode " + path + ": invalid JSON");
  if (doc.is_null()) return ServiceBindingTable{};
  if (!doc.is_object()) return fail("decode " + path + ": not a JSON object");
  ServiceBindingTable table;
  for (const auto& [key, value] : doc.items()) {
    auto b = decodeServiceBinding(value);
    if (!b) return failWrap("decode " + path + ": " + key, b.error());
    if (auto st = checkEntry(key, *b); !st) return failWrap("decode " + path, st.error());
    table.emplace(key, std::move(*b));
  }
  return table;
}

// The lock is released on return, so callers work on a snapshot that a later save does not change.
Result<ServiceBindingTable> loadServiceBindings() {
  std::lock_guard lock(stateFilesLock());
  return readServiceBindings();
}

Status saveServiceBinding(const ServiceBinding& b) {
  // Checked before anything is written, because a stored entry with an invalid id would make every
  // later read fail in checkEntry.
  if (!validBindingId(b.ID)) return fail("invalid service binding id: " + b.ID);
  // Held across both the read and the write; otherwise two saves could start from the same table
  // and the second would drop the first one's binding.
  std::lock_guard lock(stateFilesLock());
  auto table = readServiceBindings();
  // Stopping here keeps a file that cannot be read from being replaced by a table holding just the
  // new binding.
  if (!table) return fail(table.error());
  (*table)[b.ID] = b;
  Json doc = Json::object();
  for (const auto& [id, binding] : *table) doc[id] = toJson(binding);
  return util::writeLocalJSON(serviceBindingsPath(), doc);
}

}  // namespace korvane::agent
