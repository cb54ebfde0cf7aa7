/*
 * Turns a source's reply body into JSON, or into a short text for an error message.
 */
#include "certlist/reply_json.h"

#include "activation/wire.h"
#include "util/json_depth.h"
#include "util/trim.h"

namespace korvane::certlist {

Result<activation::Json> parseReply(std::string_view body) {
  if (auto st = util::checkJsonNesting(body); !st) return fail(st.error());
  return activation::wholeJsonValue(body);
}

std::string bodySummary(std::string_view body) {
  std::string s = util::trimSpace(body);
  if (s.empty()) return "<empty>";
  constexpr size_t kMax = 240;
  // A body of 240 bytes comes back whole; one of 241 becomes 243.
  if (s.size() > kMax) return s.substr(0, kMax) + "...";
  return s;
}

}  // namespace korvane::certlist
