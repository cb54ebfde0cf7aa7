#include "certlist/reply_json.h"

#include "activation/wire.h"
#include "util/trim.h"

namespace korvane::certlist {
namespace {

bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<activation::Json> parseReply(std::string_view body) {
  if (tooDeep(body)) return fail("JSON nested deeper than 64 levels");
  return activation::wholeJsonValue(body);
}

std::string bodySummary(std::string_view body) {
  std::string s = util::trimSpace(body);
  if (s.empty()) return "<empty>";
  constexpr size_t kMax = 240;
  if (s.size() > kMax) return s.substr(0, kMax) + "...";
  return s;
}

}  // namespace korvane::certlist
