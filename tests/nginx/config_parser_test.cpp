/*
 * Checks the tree that parseNginx builds from a configuration text, or the error it gives instead.
 * A table of texts drives one parameterized test, which flattens the tree into a string with
 * render, so one comparison covers names, arguments, offsets and nesting. Rows with an error
 * compare its exact text. Two more tests build deep nesting with a helper and probe both sides of
 * kMaxNginxBlockDepth.
 */
#include "nginx/parse/config_parser.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::nginx {
namespace {

// name(arg,arg)@start,open,end, then {children} for a directive with a block.
std::string render(const std::vector<nginxNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.name + '(';
    // Arguments are joined as they are, without quotes, so "a,b" as one argument would render like
    // the two arguments a and b.
    for (size_t i = 0; i < n.args.size(); ++i) out += (i ? "," : "") + n.args[i];
    // The end offset is one past the last byte: in "server{listen 80;}" the ";" of listen is at
    // 16, so its end is 17, and the "}" at 17 gives server the end 18.
    out += ")@" + std::to_string(n.start) + ',' + std::to_string(n.open) + ',' + std::to_string(n.end);
    // A negative open marks a directive that ended in ";". An empty block still prints "{}", so
    // the two stay distinct.
    if (n.open >= 0) out += '{' + render(n.children) + '}';
  }
  return out;
}

struct ParseCase {
  std::string name;
  std::string text;
  std::string tree;   // rendered; ignored when error is set
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failure messages.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, TreeOrError) {
  const ParseCase& c = GetParam();
  auto tree = parseNginx(c.text);
  if (!c.error.empty()) {
    // GoogleTest evaluates the streamed message only when the assertion fails, so the tree is
    // dereferenced only if there is one.
    ASSERT_FALSE(tree.has_value()) << "parsed as " << render(*tree);
    EXPECT_EQ(tree.error().text(), c.error);
    EXPECT_TRUE(tree.error().causes().empty());
    return;
  }
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_EQ(render(*tree), c.tree);
}

// Offsets count bytes of the text as written, quotes included. In the case with quoted braces, the
// first quoted brace starts at 2, which becomes open, and the last one covers 9 to 12, which makes
// 12 the end.
const std::vector<ParseCase> kParseCases = {
    {"empty", "", "", ""},
    {"comments_only", " # a\n\t# b", "", ""},
    {"block", "server{listen 80;}", "server()@0,6,18{listen(80)@7,-1,17}", ""},
    {"directive_without_args", "user;", "user()@0,-1,5", ""},
    {"nested",
     "http {\n  server {\n    listen 443 ssl;\n    server_name a.test b.test;\n  }\n}\n",
     "http()@0,5,74{server()@9,16,72{listen(443,ssl)@22,-1,37 server_name(a.test,b.test)@42,-1,68}}",
     ""},
    {"siblings_and_comments",
     "events {}\n# c\nhttp {}",
     "events()@0,7,9{} http()@14,19,21{}",
     ""},
    {"lua_body_has_no_children",
     "content_by_lua_block { local t = {'}'} -- }\n}",
     "content_by_lua_block()@0,21,45{}",
     ""},
    {"lua_directive_with_argument_parses_body",
     "set_by_lua_block $res { return 1; }",
     "set_by_lua_block($res)@0,22,35{return(1)@24,-1,33}",
     ""},
    {"quoted_delimiter_inside_longer_word",
     "add_header X \"a;b\";",
     "add_header(X,a;b)@0,-1,19",
     ""},
    {"quoted_braces_act_as_delimiters", "a \"{\" b; \"}\"", "a()@0,2,12{b()@6,-1,8}", ""},
    {"unescaped_argument",
     "root \"C:\\\\nginx\\\\html\";",
     "root(C:\\nginx\\html)@0,-1,23",
     ""},
    {"hash_swallows_semicolon", "server { return 301 /path#frag;\n}", "", "missing nginx semicolon"},
    {"quoted_semicolon_ends_directive", "add_header X \";\";", "", "unexpected nginx delimiter"},
    {"leading_semicolon", ";", "", "unexpected nginx delimiter"},
    {"leading_brace", "{ a; }", "", "unexpected nginx delimiter"},
    {"lone_closing_brace", "}", "", "unexpected closing brace"},
    {"extra_closing_brace", "a { } }", "", "unexpected closing brace"},
    {"ends_inside_block", "server {", "", "unclosed nginx block"},
    {"ends_inside_nested_block", "http { server { listen 80; }", "", "unclosed nginx block"},
    {"ends_inside_directive", "listen 80", "", "unfinished nginx directive"},
    {"ends_after_name", "http { a", "", "unfinished nginx directive"},
    {"variable_swallows_closing_brace", "server { set $a ${b; }", "", "unfinished nginx directive"},
    {"unclosed_variable", "set $x ${y;", "", "unclosed nginx variable"},
    {"unclosed_quote", "server { listen 80; } a \"", "", "unclosed nginx quote"},
    {"unclosed_lua_string", "x_by_lua_block { '", "", "unclosed Lua string"},
    {"unclosed_lua_long_string", "x_by_lua_block { --[==[ } ]=]", "", "unclosed Lua long string"},
    {"lua_body_inside_unclosed_block", "http { x_by_lua_block { }", "", "unclosed nginx block"},
    {"lua_block_without_end", "x_by_lua_block { {", "", "unclosed Lua block"},
};

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& p) { return p.param.name; });

// A depth of 2 gives "a{a{b;}}": the depth counts blocks, and the innermost directive b adds none.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "a{";
  text += "b;";
  for (int i = 0; i < depth; ++i) text += '}';
  return text;
}

TEST(ParseDepth, DeepestAllowedNestingParses) {
  auto tree = parseNginx(nested(kMaxNginxBlockDepth));
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const nginxNode* n = &tree->front();
  // The front node is already level 1, so the walk takes one step fewer than the limit and stops
  // at the innermost block.
  for (int i = 1; i < kMaxNginxBlockDepth; ++i) n = &n->children.front();
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children.front().name, "b");
}

TEST(ParseDepth, DeeperNestingIsRefusedNotCrashed) {
  // The first depth pins the exact limit; the second is far past it, where recursion without a
  // bound could exhaust the stack.
  for (int depth : {kMaxNginxBlockDepth + 1, 200'000}) {
    auto tree = parseNginx(nested(depth));
    ASSERT_FALSE(tree.has_value()) << depth;
    EXPECT_EQ(tree.error().text(), "nginx blocks nested too deeply");
  }
}

}  // namespace
}  // namespace korvane::nginx
