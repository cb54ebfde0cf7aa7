/*
 * Copies single members of a parsed JSON object into typed variables, with one read overload per
 * type. The scalar overloads look the member up through valueOf and the list one through readList.
 * A missing or null member is a success that leaves out untouched, so whatever the caller put
 * there serves as the default.
 */
#include "activation/json_fields.h"

#include <limits>

namespace korvane::activation::fields {
namespace {

// The value under key, or null when the key is missing or obj is null.
const Json* valueOf(const Json& obj, const char* key) {
  // A text or list also reads as having no members; expectObject is what rejects those.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<Error> wrongType(const char* key, const char* expected, const Json& v) {
  return fail(std::string("\"") + key + "\": expected " + expected + ", got " + v.type_name());
}

}  // namespace

Status expectObject(const Json& j, const char* what) {
  if (j.is_object() || j.is_null()) return {};
  return fail(std::string(what) + ": expected an object, got " + j.type_name());
}

Status read(const Json& obj, const char* key, std::string& out) {
  const Json* v = valueOf(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(key, "a text", *v);
  out = v->get_ref<const std::string&>();
  return {};
}

Status read(const Json& obj, const char* key, int64_t& out) {
  const Json* v = valueOf(obj, key);
  if (!v) return {};
  // is_number_integer() is also true for unsigned values, which need the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(std::string("\"") + key + "\": number out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  return wrongType(key, "an integer", *v);
}

Status read(const Json& obj, const char* key, bool& out) {
  const Json* v = valueOf(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongType(key, "true or false", *v);
  out = v->get<bool>();
  return {};
}

Status read(const Json& obj, const char* key, std::vector<std::string>& out) {
  return readList(obj, key, out, [](const Json& e) -> Result<std::string> {
    // A null element becomes an empty text, so ["a",null] keeps its length of two.
    if (e.is_null()) return std::string();
    if (!e.is_string()) return fail(std::string("expected a text, got ") + e.type_name());
    return e.get<std::string>();
  });
}

}  // namespace korvane::activation::fields
