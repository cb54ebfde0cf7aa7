/*
 * Keeps the IIS state as one JSON file and converts it to and from iisState. A read takes the
 * lock, loads and parses the file and decodes it field by field; one bad field fails the whole
 * decode. An update does the same read, lets the caller's function change the copy in memory, and
 * writes the full record back before the lock is released. Both go through readUnlocked, which
 * takes no lock itself.
 */
#include "iis/state.h"

#include "iis/json_read.h"
#include "platform/env.h"
#include "util/files.h"
#include "util/json_time.h"

namespace korvane::iis {
namespace {

using nlohmann::ordered_json;

// An empty text is success and leaves out as it was, so the caller's default time stands.
Status readTime(const ordered_json& j, const char* key, platform::TimePoint& out) {
  std::string text;
  if (auto st = readString(j, key, text); !st || text.empty()) return st;
  auto t = util::parseTimeJSON(text);
  if (!t) return failWrap(std::string("json: field \"") + key + "\"", t.error());
  out = *t;
  return {};
}

// Three results: an error for another type, a null pointer for a missing key or JSON null, else a
// pointer into j, valid only while j lives unchanged.
Result<const ordered_json*> readObject(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(std::string("json: field \"") + key + "\" is not an object");
  return &*it;
}

Result<iisPrepared> decodePrepared(const ordered_json& j) {
  if (!j.is_object()) return fail("json: preparation is not an object");
  iisPrepared p;
  // The first element spells out std::pair to fix the list's type; the braces after it convert to
  // that type.
  for (auto [key, out] : {std::pair{"blockId", &p.BlockID}, {"site", &p.Site}, {"host", &p.Host}, {"dir", &p.Dir}})
    if (auto st = readString(j, key, *out); !st) return fail(st.error());
  if (auto st = readTime(j, "at", p.At); !st) return fail(st.error());
  return p;
}

Result<iisOwnedBinding> decodeOwned(const ordered_json& j) {
  if (!j.is_object()) return fail("json: owned binding is not an object");
  iisOwnedBinding o;
  for (auto [key, out] : {std::pair{"site", &o.Site}, {"host", &o.Host}, {"ip", &o.IP},
                          {"thumbprint", &o.Thumbprint}, {"store", &o.Store}})
    if (auto st = readString(j, key, *out); !st) return fail(st.error());
  if (auto st = readInt(j, "port", o.Port); !st) return fail(st.error());
  if (auto st = readBool(j, "importedCert", o.ImportedCert); !st) return fail(st.error());
  if (auto st = readTime(j, "createdAt", o.CreatedAt); !st) return fail(st.error());
  return o;
}

Result<std::vector<std::string>> decodeTokenList(const ordered_json& j) {
  if (j.is_null()) return std::vector<std::string>{};
  if (!j.is_array()) return fail("json: token list is not an array");
  std::vector<std::string> out;
  for (const auto& t : j) {
    if (!t.is_string()) return fail("json: token name is not a string");
    out.push_back(t.get<std::string>());
  }
  return out;
}

// obj tells an error from success, *obj a missing object from a present one. A missing one leaves
// the map empty; the first entry that fails to decode ends the whole read.
template <class T, class F>
Status decodeMap(const ordered_json& j, const char* key, std::map<std::string, T>& out, F decode) {
  auto obj = readObject(j, key);
  if (!obj) return fail(obj.error());
  if (!*obj) return {};
  for (const auto& [k, v] : (*obj)->items()) {
    auto decoded = decode(v);
    if (!decoded) return failWrap(std::string("json: ") + key, decoded.error());
    out.emplace(k, std::move(*decoded));
  }
  return {};
}

}  // namespace

std::string iisStatePath() { return platform::joinPath("config", "iis-state.json"); }

std::mutex& iisStateLock() {
  static std::mutex mu;
  return mu;
}

// Empty parts are left out; decodeIISState reads a missing key back as empty.
ordered_json toJson(const iisState& s) {
  ordered_json j;
  j["inventory"] = toJson(s.Inventory);
  j["scannedAt"] = util::formatTimeJSON(s.ScannedAt);
  if (!s.ScanError.empty()) j["scanError"] = s.ScanError;
  if (!s.Prepared.empty()) {
    // ordered_json keeps an object's members in a vector, so a new key in j may move them: m must
    // be filled before the next key is added.
    auto& m = j["prepared"] = ordered_json::object();
    for (const auto& [id, p] : s.Prepared)
      m[id] = {{"blockId", p.BlockID}, {"site", p.Site}, {"host", p.Host}, {"dir", p.Dir},
               {"at", util::formatTimeJSON(p.At)}};
  }
  if (!s.Tokens.empty()) {
    auto& m = j["tokens"] = ordered_json::object();
    for (const auto& [dir, tokens] : s.Tokens) m[dir] = tokens;
  }
  if (!s.Owned.empty()) {
    auto& m = j["owned"] = ordered_json::object();
    for (const auto& [id, o] : s.Owned)
      m[id] = {{"site", o.Site}, {"host", o.Host}, {"ip", o.IP}, {"port", o.Port},
               {"thumbprint", o.Thumbprint}, {"store", o.Store}, {"importedCert", o.ImportedCert},
               {"createdAt", util::formatTimeJSON(o.CreatedAt)}};
  }
  return j;
}

Result<iisState> decodeIISState(const ordered_json& j) {
  if (!j.is_object()) return fail("json: state is not an object");
  iisState s;
  if (auto it = j.find("inventory"); it != j.end() && !it->is_null()) {
    auto inv = decodeIISInventory(*it);
    if (!inv) return failWrap("json: inventory", inv.error());
    s.Inventory = std::move(*inv);
  }
  if (auto st = readTime(j, "scannedAt", s.ScannedAt); !st) return fail(st.error());
  if (auto st = readString(j, "scanError", s.ScanError); !st) return fail(st.error());
  if (auto st = decodeMap(j, "prepared", s.Prepared, decodePrepared); !st) return fail(st.error());
  if (auto st = decodeMap(j, "tokens", s.Tokens, decodeTokenList); !st) return fail(st.error());
  if (auto st = decodeMap(j, "owned", s.Owned, decodeOwned); !st) return fail(st.error());
  return s;
}

namespace {

// The caller holds iisStateLock. Only a missing file counts as empty; were another read error
// treated so, the next update would overwrite the stored record.
Result<iisState> readUnlocked() {
  const std::string path = iisStatePath();
  auto read = platform::env().readRegularNoFollow(path, kMaxStateBytes);
  if (!read) {
    if (platform::isNotFound(read.error())) return iisState{};
    return failWrap("read " + path, read.error());
  }
  auto j = parseJSON(read->second);
  if (!j) return failWrap("decode " + path, j.error());
  auto s = decodeIISState(*j);
  if (!s) return failWrap("decode " + path, s.error());
  return s;
}

}  // namespace

Result<iisState> readIISState() {
  std::lock_guard lock(iisStateLock());
  return readUnlocked();
}

// change runs under the lock, which is not recursive, so it must not call readIISState or
// updateIISState. It works on a copy: when it fails, what it altered is dropped.
Status updateIISState(const std::function<Status(iisState&)>& change) {
  std::lock_guard lock(iisStateLock());
  auto s = readUnlocked();
  if (!s) return fail(s.error());
  if (auto st = change(*s); !st) return st;
  return util::writeLocalJSON(iisStatePath(), toJson(*s));
}

}  // namespace korvane::iis
