/*
 * Appends JSON to out_ piece by piece, with separate() placing the commas from two flags instead
 * of a stack of open containers. Closing a container clears first_, because the enclosing one now
 * holds a value. Callers must pair each begin with its end and follow each key with one value.
 */
#include "activation/compact_writer.h"

#include <charconv>

#include "activation/records.h"
#include "util/json_escape.h"

namespace korvane::activation {

void CompactWriter::separate() {
  // key() has already placed any comma, so its value adds none: {"a":1,"b":2}.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

void CompactWriter::beginObject() {
  separate();
  out_ += '{';
  first_ = true;
}

void CompactWriter::endObject() {
  out_ += '}';
  first_ = false;
}

void CompactWriter::beginArray() {
  separate();
  out_ += '[';
  first_ = true;
}

void CompactWriter::endArray() {
  out_ += ']';
  first_ = false;
}

// The name is written unescaped, so it must need no escaping.
void CompactWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  afterKey_ = true;
}

void CompactWriter::text(std::string_view v) {
  separate();
  if (util::asciiOnly(v)) {
    util::appendEscapedAscii(out_, v);
    return;
  }
  // Other text, and bytes that are not UTF-8, exactly as the tree writer has them.
  out_ += compact(Json(std::string(v)));
}

void CompactWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void CompactWriter::integer(int64_t v) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
}

void CompactWriter::texts(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& item : v) text(item);
  endArray();
}

}  // namespace korvane::activation
