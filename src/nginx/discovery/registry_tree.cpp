// The registry file read through a JSON tree: the reference reading, used for
// any text the fast reader does not take, with the members the records will
// not write again set aside so that a rewrite keeps them.
#include "agent/nginx_registry_file.h"
#include "nginx/discovery/registry_state.h"
#include "util/ordered_json.h"

namespace korvane::nginx {
namespace {

using nlohmann::ordered_json;

const ordered_json* objectAt(const ordered_json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

// The members of raw that known (the records written again) lacks.
registryMembers missing(const ordered_json& raw, const ordered_json& known) {
  registryMembers out;
  if (!raw.is_object() || !known.is_object()) return out;
  const util::MemberIndex<const ordered_json> keys(known);
  for (const auto& [key, value] : raw.get_ref<const ordered_json::object_t&>())
    if (!keys.find(key)) out.emplace_back(key, value);
  return out;
}

// For each record of the map under key: its own missing members, and those
// of its inner object under innerKey.
void mapMissing(const ordered_json& raw, const ordered_json& known, const char* key,
                std::map<std::string, registryMembers>& own,
                std::map<std::string, registryMembers>* inner = nullptr,
                const char* innerKey = nullptr) {
  const ordered_json* rawMap = objectAt(raw, key);
  const ordered_json* knownMap = objectAt(known, key);
  if (!rawMap || !knownMap) return;
  const util::MemberIndex<const ordered_json> records(*knownMap);
  for (const auto& [id, value] : rawMap->get_ref<const ordered_json::object_t&>()) {
    const ordered_json* record = records.find(id);
    if (!record) continue;
    if (auto m = missing(value, *record); !m.empty()) own[id] = std::move(m);
    if (!inner) continue;
    const ordered_json* rawInner = objectAt(value, innerKey);
    const ordered_json* knownInner = objectAt(*record, innerKey);
    if (!rawInner || !knownInner) continue;
    if (auto m = missing(*rawInner, *knownInner); !m.empty()) (*inner)[id] = std::move(m);
  }
}

}  // namespace

Result<registryState> decodeRegistryTree(std::string_view text) {
  auto raw = agent::parseNginxRegistryText(text);
  if (!raw) return fail(raw.error());
  auto decoded = decodeNginxRegistry(*raw);
  if (!decoded) return failWrap("decode " + agent::nginxRegistryPath(), decoded.error());
  registryState state{std::move(*decoded), {}};
  const ordered_json known = toJson(state.registry);
  registryExtras& x = state.extras;
  x.top = missing(*raw, known);
  mapMissing(*raw, known, "instances", x.instances);
  mapMissing(*raw, known, "bindings", x.bindings, &x.bindingSettings, "settings");
  mapMissing(*raw, known, "scans", x.scans, &x.scanSites, "site");
  mapMissing(*raw, known, "prepareErrors", x.prepareErrors);
  return state;
}

}  // namespace korvane::nginx
