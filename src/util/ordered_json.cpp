/*
 * Parses JSON into an ordered tree from parser events, and appends members without a key search.
 * The builder keeps a stack of open containers; each value goes into the top one, and a container
 * is pushed once it has its place in the tree. Each open object has its own key index, which is
 * dropped when the object ends.
 */
#include "util/ordered_json.h"

#include <memory>
#include <vector>

namespace korvane::util {
namespace {

using nlohmann::ordered_json;

ordered_json::object_t& members(ordered_json& object) {
  return object.get_ref<ordered_json::object_t&>();
}

// Builds the tree as the library's own parser does, but finds repeated keys
// through an index instead of a scan of every member.
class OrderedBuilder : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    ordered_json* made = put(ordered_json::object());
    open_.push_back({made, {}, nullptr});
    return true;
  }
  // Picks the slot for the value that follows. A repeated key reuses its first position, so
  // {"a":1,"b":2,"a":3} yields a = 3, then b = 2.
  bool key(string_t& k) override {
    Open& top = open_.back();
    auto& obj = members(*top.value);
    if (auto seen = top.index.find(k); seen != top.index.end()) {
      top.slot = &(obj.begin() + static_cast<std::ptrdiff_t>(seen->second))->second;
      return true;
    }
    // The index must copy the key before the next line moves it away; the size before the append
    // is the new member's position.
    top.index.emplace(k, obj.size());
    obj.emplace_back(std::move(k), nullptr);
    top.slot = &obj.back().second;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    ordered_json* made = put(ordered_json::array());
    open_.push_back({made, {}, nullptr});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  ordered_json take() { return std::move(root_); }

 private:
  // The pointers lead into the parent's storage, which may move when it grows. They stay valid
  // because a parent gets no new element until its open child is popped.
  struct Open {
    ordered_json* value;
    std::unordered_map<std::string, size_t> index;  // objects: key -> member position
    ordered_json* slot;                             // objects: where the next value goes
  };

  // Returns the address where the value now lives, which the start events push as the new open
  // container.
  ordered_json* put(ordered_json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = open_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<ordered_json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *top.slot = std::move(v);
    return top.slot;
  }

  ordered_json root_;
  std::vector<Open> open_;
};

}  // namespace

// A null value becomes an object first; a value of another type makes the library throw. A key
// already present would be stored twice, so the caller must rule that out.
void appendMember(ordered_json& object, std::string key, ordered_json value) {
  if (object.is_null()) object = ordered_json::object();
  members(object).emplace_back(std::move(key), std::move(value));
}

std::optional<ordered_json> parseOrderedJson(std::string_view text) {
  OrderedBuilder builder;
  // The last two arguments demand that the whole text is consumed and that comments are errors.
  if (!ordered_json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false))
    return std::nullopt;
  return builder.take();
}

}  // namespace korvane::util
