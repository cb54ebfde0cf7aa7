/*
 * Converts NginxSettings to and from JSON, with one template for each direction so that both
 * nlohmann JSON types share the same keys.
 */
#include "agent/nginx_settings_json.h"

#include <array>
#include <utility>

namespace korvane::agent {
namespace {

template <class Json>
void writeSettings(Json& j, const NginxSettings& s) {
  // Drops whatever j held before.
  j = Json::object();
  j["Binary"] = s.Binary;
  j["Config"] = s.Config;
  j["Prefix"] = s.Prefix;
  j["VerifyAddress"] = s.VerifyAddress;
}

// Unknown keys are ignored, and find() on a non-object finds nothing, so an array reads as four
// empty strings.
template <class Json>
void readSettings(const Json& j, NginxSettings& s) {
  const std::array<std::pair<const char*, std::string*>, 4> fields = {{
      {"Binary", &s.Binary},
      {"Config", &s.Config},
      {"Prefix", &s.Prefix},
      {"VerifyAddress", &s.VerifyAddress},
  }};
  // Fields are set in turn, so a throw leaves the earlier ones already overwritten.
  for (const auto& [key, field] : fields) {
    auto it = j.find(key);
    *field = it == j.end() || it->is_null() ? std::string() : it->template get<std::string>();
  }
}

}  // namespace

void to_json(nlohmann::json& j, const NginxSettings& s) { writeSettings(j, s); }
void to_json(nlohmann::ordered_json& j, const NginxSettings& s) { writeSettings(j, s); }
void from_json(const nlohmann::json& j, NginxSettings& s) { readSettings(j, s); }
void from_json(const nlohmann::ordered_json& j, NginxSettings& s) { readSettings(j, s); }

}  // namespace korvane::agent
