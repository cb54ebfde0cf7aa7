/*
 * Stores the last fingerprint and its reload result as a small JSON object in a StateStore.
 * Loading gives nullopt for a record that is absent, unreadable or malformed, so a damaged one
 * counts as none.
 */
#include "pfsense/reload_state.h"

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "util/json_depth.h"

namespace korvane::pfsense {

std::optional<ReloadState> loadReloadState(StateStore& store, const std::string& key) {
  auto value = store.Get(key);
  if (!value || value->empty()) return std::nullopt;
  if (!util::checkJsonNesting(*value)) return std::nullopt;
  // With false as its last argument parse does not throw; bad JSON gives a discarded value, which
  // is not an object.
  auto j = nlohmann::json::parse(*value, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto sha = j.find("sha256");
  auto ok = j.find("reload_ok");
  if (sha == j.end() || !sha->is_string()) return std::nullopt;
  // A missing or non-boolean reload_ok counts as a failed reload.
  return ReloadState{sha->get<std::string>(), ok != j.end() && ok->is_boolean() && ok->get<bool>()};
}

Status saveReloadState(StateStore& store, const std::string& key, const std::string& sha, bool ok) {
  nlohmann::ordered_json j;
  j["sha256"] = sha;
  j["reload_ok"] = ok;
  j["ts"] = platform::unixNow();
  return store.Save(key, j.dump());
}

}  // namespace korvane::pfsense
