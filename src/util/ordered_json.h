// Ordered JSON objects with thousands of members (registry maps keyed by
// binding id) in linear time: the library's ordered object finds a key by
// scanning every member, so building, merging or parsing such an object
// member by member is quadratic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace korvane::util {

// Appends a member the object does not hold yet, without looking for it.
void appendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

// Finds members of one object by key; a small object is simply scanned.
// J is nlohmann::ordered_json or its const form. The object must keep its
// members (no insertion or removal) while the index is in use.
template <class J>
class MemberIndex {
 public:
  static constexpr size_t kScanned = 16;

  explicit MemberIndex(J& object) : object_(object) {
    if (!object.is_object() || object.size() <= kScanned) return;
    index_.reserve(object.size());
    for (auto& [key, value] : members()) index_.emplace(key, &value);
  }

  J* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    if (object_.size() <= kScanned) {
      for (auto& [k, v] : members())
        if (k == key) return &v;
      return nullptr;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  auto& members() const {
    using Object = std::conditional_t<std::is_const_v<J>, const nlohmann::ordered_json::object_t,
                                      nlohmann::ordered_json::object_t>;
    return object_.template get_ref<Object&>();
  }

  J& object_;
  std::unordered_map<std::string_view, J*> index_;
};

// Parses text as the library would (a repeated key keeps its first place
// and its last value), in time linear in the number of members. Nothing
// when the text is not one JSON value.
std::optional<nlohmann::ordered_json> parseOrderedJson(std::string_view text);

}  // namespace korvane::util
