#include "activation/compact_writer.h"

#include <charconv>

#include "activation/records.h"

namespace korvane::activation {
namespace {

bool asciiOnly(std::string_view v) {
  for (unsigned char c : v)
    if (c >= 0x80) return false;
  return true;
}

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// ASCII text escaped byte for byte as the tree writer escapes it; runs that
// need no escape are copied whole.
void appendEscapedAscii(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (!needsEscape(c)) continue;
    out.append(v.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(v.data() + start, v.size() - start);
  out += '"';
}

}  // namespace

void CompactWriter::separate() {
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

void CompactWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  afterKey_ = true;
}

void CompactWriter::text(std::string_view v) {
  separate();
  if (asciiOnly(v)) {
    appendEscapedAscii(out_, v);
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
