// Splits nginx configuration text into words and the delimiters "{", "}" and
// ";". Every token keeps its byte range in the text, so later edits of the
// file can replace or insert text at exact places.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::nginx {

struct nginxToken {
  std::string value;  // a delimiter's character, or a word without quotes and escaping backslashes
  int64_t start = 0;  // first byte, an opening quote included
  int64_t end = 0;    // just past the last byte, a closing quote included
};

// The whole text as tokens in order of position. The bodies of
// *_by_lua_block directives are stepped over by Lua's rules and leave only
// their braces.
Result<std::vector<nginxToken>> lexNginx(std::string_view text);

}  // namespace korvane::nginx
