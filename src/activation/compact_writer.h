// Compact JSON written straight into text, byte for byte as compact() writes
// the same values through a JSON tree, for bodies too large to build one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::activation {

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The member name of the next value.
  void key(std::string_view name);

  void text(std::string_view v);
  void boolean(bool v);
  void integer(int64_t v);
  void texts(const std::vector<std::string>& v);

 private:
  void separate();

  std::string& out_;
  bool first_ = true;  // no value yet in the innermost object or array
  bool afterKey_ = false;
};

}  // namespace korvane::activation
