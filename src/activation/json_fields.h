// Reading record fields the way the server's replies are meant: a missing
// key or null leaves the empty value, a value of the wrong JSON type fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "activation/records.h"

namespace korvane::activation::fields {

// Fails unless j is an object or null; `what` names the record.
Status expectObject(const Json& j, const char* what);

Status read(const Json& obj, const char* key, std::string& out);
Status read(const Json& obj, const char* key, int64_t& out);
Status read(const Json& obj, const char* key, bool& out);
Status read(const Json& obj, const char* key, std::vector<std::string>& out);

// The first failure of several reads, all of them evaluated in order.
inline Status all(std::initializer_list<Status> reads) {
  for (const auto& s : reads)
    if (!s) return s;
  return {};
}

// A list of records; each element decoded by decode(element) -> Result<T>.
template <class T, class Decode>
Status readList(const Json& obj, const char* key, std::vector<T>& out, Decode decode) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(std::string("\"") + key + "\": expected a list");
  out.clear();
  out.reserve(it->size());
  for (const auto& element : *it) {
    auto item = decode(element);
    if (!item) return failWrap(std::string("\"") + key + "\"", std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return {};
}

}  // namespace korvane::activation::fields
