// The tree of directives of one nginx configuration file, with the byte
// offsets that the site scan and later edits of the file rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace korvane::nginx {

struct nginxNode {
  std::string name;
  std::vector<std::string> args;
  int64_t start = 0;  // start of the name token
  int64_t open = -1;  // offset of the "{" of the block; -1 for a directive ending with ";"
  int64_t end = 0;    // just past the ";" or the "}" that closes the block
  std::vector<nginxNode> children;  // empty for a skipped Lua body
};

// Deeper nesting is refused: the tree, its destruction and every walk over it
// recurse once per level, and a crafted file must not exhaust the stack.
inline constexpr int kMaxNginxBlockDepth = 1000;

// The top-level directives of text. Any tokenizer or syntax error is returned
// alone, never with a partial tree.
Result<std::vector<nginxNode>> parseNginx(std::string_view text);

}  // namespace korvane::nginx
