// The JSON form of an nginx instance's settings, shared by the registry,
// plans and transaction journals, so every stored file writes them alike.
#pragma once

#include <nlohmann/json.hpp>

#include "agent/ops/nginx.h"

namespace korvane::agent {

// All four keys, always written, named as the fields.
void to_json(nlohmann::json& j, const NginxSettings& s);
void to_json(nlohmann::ordered_json& j, const NginxSettings& s);
// Missing keys read as empty; a key that is not a string throws, as
// nlohmann's readers do.
void from_json(const nlohmann::json& j, NginxSettings& s);
void from_json(const nlohmann::ordered_json& j, NginxSettings& s);

}  // namespace korvane::agent
