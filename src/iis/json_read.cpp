/*
 * Parses JSON text with a nesting limit and reads typed fields out of the result. The readers go
 * through field(), which treats null like a missing key, and then leave the caller's variable as
 * it was, so the value it held before is the default.
 */
#include "iis/json_read.h"

#include <cmath>

#include "util/json_error.h"

namespace korvane::iis {
namespace {

const ordered_json* field(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status wrongType(const char* key, const char* want) {
  return fail(std::string("json: field \"") + key + "\" is not " + want);
}

}  // namespace

Result<ordered_json> parseJSON(std::string_view text) {
  try {
    // The parser calls this as it goes, so throwing here stops a deeply nested text before the
    // rest is read. Returning true keeps the element.
    return ordered_json::parse(text, [](int depth, ordered_json::parse_event_t, ordered_json&) {
      if (depth > kMaxJSONDepth) throw std::length_error("nesting deeper than 32 levels");
      return true;
    });
  } catch (const std::length_error& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(util::jsonErrorText(e));
  }
}

Status readString(const ordered_json& obj, const char* key, std::string& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(key, "a string");
  out = v->get<std::string>();
  return {};
}

Status readBool(const ordered_json& obj, const char* key, bool& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongType(key, "a boolean");
  out = v->get<bool>();
  return {};
}

Status readInt(const ordered_json& obj, const char* key, int64_t& out) {
  const auto* v = field(obj, key);
  if (!v) return {};
  // nlohmann stores a literal without a minus sign as unsigned. 9223372036854775808 is one above
  // INT64_MAX and would turn negative in the cast, so it is refused. A value such as 1.0 is a
  // float and fails the integer check below.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return wrongType(key, "a 64-bit integer");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return wrongType(key, "an integer");
  out = v->get<int64_t>();
  return {};
}

Result<ordered_json> readList(const ordered_json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return ordered_json::array();
  if (v->is_array()) return *v;
  // The elements are not checked here; decoders such as decodeSite refuse those that are not
  // objects.
  if (v->is_object()) return ordered_json::array({*v});
  return fail(wrongType(key, "a list").error());
}

}  // namespace korvane::iis
