// Reading the scripts' answers and the state file: a parse with a nesting
// limit, and field readers that accept a missing or null key (the field's
// zero value) and refuse a value of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace korvane::iis {

using nlohmann::ordered_json;

inline constexpr int kMaxJSONDepth = 32;

Result<ordered_json> parseJSON(std::string_view text);

Status readString(const ordered_json& obj, const char* key, std::string& out);
Status readBool(const ordered_json& obj, const char* key, bool& out);
Status readInt(const ordered_json& obj, const char* key, int64_t& out);
// An array, a single object (a list of one), null or a missing key (none).
Result<ordered_json> readList(const ordered_json& obj, const char* key);

}  // namespace korvane::iis
