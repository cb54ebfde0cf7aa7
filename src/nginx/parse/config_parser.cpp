/*
 * Turns configuration text into a tree of directives with byte offsets. The tokenizer runs first;
 * then level() and directive() call each other, one level() per open block, all advancing the same
 * index over the token list. The first error unwinds through every caller, so the half-built nodes
 * are dropped with it.
 */
#include "nginx/parse/config_parser.h"

#include <utility>

#include "nginx/parse/config_tokenizer.h"

namespace korvane::nginx {
namespace {

bool isDelimiter(const nginxToken& t) {
  return t.value.size() == 1 && (t.value[0] == '{' || t.value[0] == '}' || t.value[0] == ';');
}

// Recursive descent over the tokens with one shared index; token values are
// moved into the nodes.
class Parser {
 public:
  explicit Parser(std::vector<nginxToken>& tokens) : tokens_(tokens) {}

  // The directives of one level. Inside a block (depth > 0) the closing "}"
  // is consumed and its end stored in blockEnd.
  Status level(std::vector<nginxNode>& out, int depth, int64_t& blockEnd) {
    while (next_ < tokens_.size()) {
      nginxToken& t = tokens_[next_];
      if (t.value == "}") {
        if (depth == 0) return fail("unexpected closing brace");
        blockEnd = t.end;
        ++next_;
        return {};
      }
      // Reached by a "{" or ";" with no name before it, such as the second ";" in "a;;".
      if (isDelimiter(t)) return fail("unexpected nginx delimiter");
      auto node = directive(depth);
      if (!node) return std::unexpected(node.error());
      out.push_back(std::move(*node));
    }
    if (depth > 0) return fail("unclosed nginx block");
    return {};
  }

 private:
  Result<nginxNode> directive(int depth) {
    nginxNode node;
    nginxToken& name = tokens_[next_++];
    node.name = std::move(name.value);
    node.start = name.start;
    const size_t firstArg = next_;
    while (next_ < tokens_.size() && !isDelimiter(tokens_[next_])) ++next_;
    if (next_ == tokens_.size()) return fail("unfinished nginx directive");
    // Stays valid while the arguments are moved out below, because only tokens before this one
    // lose their text and the vector is not resized.
    const nginxToken& stop = tokens_[next_];
    if (stop.value[0] == '}') return fail("missing nginx semicolon");
    node.args.reserve(next_ - firstArg);
    for (size_t i = firstArg; i < next_; ++i) node.args.push_back(std::move(tokens_[i].value));
    ++next_;
    if (stop.value[0] == ';') {
      node.end = stop.end;
      return node;
    }
    // Checked before recursing. Top-level directives have depth 0, so 1000 nested blocks pass and
    // the 1001st is refused.
    if (depth >= kMaxNginxBlockDepth) return fail("nginx blocks nested too deeply");
    node.open = stop.start;
    // The nested call writes node.end when it consumes the closing brace. For "a { b c; }" node a
    // gets start 0, open 2 and end 10, and its child b gets start 4 and end 8.
    auto children = level(node.children, depth + 1, node.end);
    if (!children) return std::unexpected(children.error());
    return node;
  }

  std::vector<nginxToken>& tokens_;
  size_t next_ = 0;
};

}  // namespace

Result<std::vector<nginxNode>> parseNginx(std::string_view text) {
  auto tokens = lexNginx(text);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<nginxNode> top;
  int64_t unused = 0;
  auto parsed = Parser(*tokens).level(top, 0, unused);
  if (!parsed) return std::unexpected(parsed.error());
  return top;
}

}  // namespace korvane::nginx
