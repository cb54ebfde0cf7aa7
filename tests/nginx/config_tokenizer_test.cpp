/*
 * Checks how lexNginx cuts a configuration text into words and delimiters with byte ranges, and
 * how the Lua helpers find the end of a long bracket or a block. A table of texts drives one
 * parameterized test that compares the whole token list or the error text. The helpers are then
 * called directly with offsets, and a large generated text checks that ranges stay exact over
 * thousands of tokens.
 */
#include "nginx/parse/config_tokenizer.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nginx/parse/lua_skip.h"

namespace korvane::nginx {

// Comparing two token vectors calls this from inside the standard library, which finds it by
// argument-dependent lookup in the namespace of nginxToken. Inside the unnamed namespace below it
// would not be found.
bool operator==(const nginxToken& a, const nginxToken& b) {
  return a.value == b.value && a.start == b.start && a.end == b.end;
}
// Prints a token in the same form as the table rows, so a failure can be read against them
// directly.
void PrintTo(const nginxToken& t, std::ostream* os) {
  *os << "{\"" << t.value << "\", " << t.start << ", " << t.end << "}";
}

namespace {

// With an error set, the token list is not compared and stays empty in the table.
struct LexCase {
  std::string name;
  std::string text;
  std::vector<nginxToken> tokens;
  std::string error;  // empty: the text tokenizes
};

// This one belongs in the unnamed namespace, because LexCase is declared there and lookup searches
// the namespace of the type.
void PrintTo(const LexCase& c, std::ostream* os) { *os << c.name; }

class LexTest : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexTest, TokensAndOffsets) {
  const LexCase& c = GetParam();
  auto tokens = lexNginx(c.text);
  if (!c.error.empty()) {
    ASSERT_FALSE(tokens.has_value()) << "no error for " << c.name;
    EXPECT_EQ(tokens.error().text(), c.error);
    // A failed text has no token list to compare, so the test ends here.
    return;
  }
  ASSERT_TRUE(tokens.has_value()) << tokens.error().text();
  // Compares complete lists, so a surplus token fails as well as a wrong value or offset.
  EXPECT_EQ(*tokens, c.tokens);
}

// A value is the unescaped text, while the range covers the source bytes with quotes and
// backslashes. The unquoted C:\nginx\html spans 5 to 18, 13 bytes, but its value has 11 because
// both backslashes are dropped. The quoted Cyrillic word has six letters of two bytes plus two
// quotes, so it spans 14 bytes, from 4 to 18. A Lua body gives no tokens between its braces,
// provided that "{" directly follows a name ending in "_by_lua_block"; with an argument in
// between, the body is cut up as nginx text.
const std::vector<LexCase> kLexCases = {
    {"empty", "", {}, ""},
    {"only_whitespace_and_comments", " \t\r\n# one\n  #two", {}, ""},
    {"block",
     "server{listen 80;}",
     {{"server", 0, 6}, {"{", 6, 7}, {"listen", 7, 13}, {"80", 14, 16}, {";", 16, 17}, {"}", 17, 18}},
     ""},
    {"crlf_lines", "a\r\nb", {{"a", 0, 1}, {"b", 3, 4}}, ""},
    {"vertical_tab_is_no_whitespace", "a\vb c", {{"a\vb", 0, 3}, {"c", 4, 5}}, ""},
    {"hash_ends_unquoted_word", "return 301 /path#frag;", {{"return", 0, 6}, {"301", 7, 10}, {"/path", 11, 16}}, ""},
    {"comment_then_next_line", "a#b\nc", {{"a", 0, 1}, {"c", 4, 5}}, ""},
    {"quoted_semicolon_is_a_word",
     "add_header X \";\";",
     {{"add_header", 0, 10}, {"X", 11, 12}, {";", 13, 16}, {";", 16, 17}},
     ""},
    {"quoted_delimiters_and_hash_inside_word", "\"#{;}\"", {{"#{;}", 0, 6}}, ""},
    {"doubled_backslashes_in_quotes",
     "root \"C:\\\\nginx\\\\html\";",
     {{"root", 0, 4}, {"C:\\nginx\\html", 5, 22}, {";", 22, 23}},
     ""},
    {"single_backslashes_unquoted",
     "root C:\\nginx\\html;",
     {{"root", 0, 4}, {"C:nginxhtml", 5, 18}, {";", 18, 19}},
     ""},
    {"escaped_quote_in_quotes", "\"a\\\"b\"", {{"a\"b", 0, 6}}, ""},
    {"other_quote_inside_quotes", "'a\"b'", {{"a\"b", 0, 5}}, ""},
    {"quoted_and_unquoted_stretches_join", "a\"b c\"d", {{"ab cd", 0, 7}}, ""},
    {"empty_quotes", "\"\" x", {{"", 0, 2}, {"x", 3, 4}}, ""},
    {"quoted_line_break", "'a\nb'", {{"a\nb", 0, 5}}, ""},
    {"quoted_word_before_brace", "\"a\"{", {{"a", 0, 3}, {"{", 3, 4}}, ""},
    {"backslash_space", "a\\ b", {{"a b", 0, 4}}, ""},
    {"backslash_line_break", "a\\\nb", {{"a\nb", 0, 4}}, ""},
    {"backslash_as_last_byte", "a\\", {{"a\\", 0, 2}}, ""},
    {"dollar_without_brace", "$x$", {{"$x$", 0, 3}}, ""},
    {"braced_variable",
     "set $x ${y}z;",
     {{"set", 0, 3}, {"$x", 4, 6}, {"${y}z", 7, 12}, {";", 12, 13}},
     ""},
    {"braced_variable_spans_delimiters", "a${b c;}d e", {{"a${b c;}d", 0, 9}, {"e", 10, 11}}, ""},
    {"braced_variable_keeps_quotes", "${b \"x\"}", {{"${b \"x\"}", 0, 8}}, ""},
    {"utf8_passes_through",
     "env 'руский';",
     {{"env", 0, 3}, {"руский", 4, 18}, {";", 18, 19}},
     ""},
    {"lua_quote_and_comment",
     "content_by_lua_block { local t = {'}'} -- }\n}",
     {{"content_by_lua_block", 0, 20}, {"{", 21, 22}, {"}", 44, 45}},
     ""},
    {"lua_long_comment",
     "access_by_lua_block {--[==[ } ]==]\n}",
     {{"access_by_lua_block", 0, 19}, {"{", 20, 21}, {"}", 35, 36}},
     ""},
    {"lua_long_bracket_needs_its_level",
     "a_by_lua_block { [=[ ]] ]==] } ]=] }",
     {{"a_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 35, 36}},
     ""},
    {"lua_long_string",
     "x_by_lua_block { s = [[ } ]] }",
     {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 29, 30}},
     ""},
    {"lua_escaped_quote",
     "x_by_lua_block { s = \"a\\\"}\" }",
     {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 28, 29}},
     ""},
    {"lua_nested_braces",
     "x_by_lua_block { t = { {1}, 2 } }",
     {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 32, 33}},
     ""},
    {"lua_index_bracket", "x_by_lua_block { t[1] = 2 }", {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 26, 27}}, ""},
    {"lua_bracket_equals_without_second_bracket",
     "x_by_lua_block {[=x}",
     {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 19, 20}},
     ""},
    {"lua_dash_bracket_is_line_comment",
     "x_by_lua_block { --[ }\n}",
     {{"x_by_lua_block", 0, 14}, {"{", 15, 16}, {"}", 23, 24}},
     ""},
    {"lua_suffix_alone_is_enough",
     "_by_lua_block { '}' }",
     {{"_by_lua_block", 0, 13}, {"{", 14, 15}, {"}", 20, 21}},
     ""},
    {"shorter_name_is_nginx_text",
     "by_lua_block { '}' }",
     {{"by_lua_block", 0, 12}, {"{", 13, 14}, {"}", 15, 18}, {"}", 19, 20}},
     ""},
    {"quoted_lua_directive_name",
     "\"rewrite_by_lua_block\" { x = \"}\" }",
     {{"rewrite_by_lua_block", 0, 22}, {"{", 23, 24}, {"}", 33, 34}},
     ""},
    {"lua_directive_with_argument_is_nginx_text",
     "set_by_lua_block $res { return 1; }",
     {{"set_by_lua_block", 0, 16},
      {"$res", 17, 21},
      {"{", 22, 23},
      {"return", 24, 30},
      {"1", 31, 32},
      {";", 32, 33},
      {"}", 34, 35}},
     ""},
    {"unclosed_variable", "set $x ${y;", {}, "unclosed nginx variable"},
    {"unclosed_double_quote", "a \"b", {}, "unclosed nginx quote"},
    {"escaped_closing_quote", "a 'b\\'", {}, "unclosed nginx quote"},
    {"unclosed_lua_string", "x_by_lua_block { ngx.say(\"x }", {}, "unclosed Lua string"},
    {"lua_string_ending_in_backslash", "x_by_lua_block { '\\", {}, "unclosed Lua string"},
    {"unclosed_lua_long_comment", "x_by_lua_block { --[[ }", {}, "unclosed Lua long string"},
    {"lua_long_string_wrong_level", "x_by_lua_block { s = [==[ ]=] }", {}, "unclosed Lua long string"},
    {"unclosed_lua_block", "x_by_lua_block { if a then {", {}, "unclosed Lua block"},
    {"lua_line_comment_to_end", "x_by_lua_block { -- }", {}, "unclosed Lua block"},
};

// Each row becomes a test of its own, such as Cases/LexTest.TokensAndOffsets/crlf_lines, which can
// be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, LexTest, ::testing::ValuesIn(kLexCases),
                         [](const auto& p) { return p.param.name; });

// Zero can stand for failure because a closed long bracket takes at least the four bytes of
// "[[]]", so a real end is never 0.
struct LongCase {
  std::string text;
  size_t pos;
  std::optional<size_t> level;  // what luaLongBracket sees at pos
  size_t end;                   // skipLuaLong's answer; 0: it fails
};

// The level is the number of "=" between the brackets, and only a closing bracket of the same
// level ends the text. In the second row the opening at 1 has level 2, so "]]" and "]=]" are
// passed over and "]==]" at 13 to 16 gives the end 17. The third row shows that a higher level
// does not close it either.
TEST(LuaLong, BracketLevelAndEnd) {
  const std::vector<LongCase> cases = {
      {"[[x]]", 0, 0, 5},
      {"a[==[ ]] ]=] ]==]b", 1, 2, 17},
      {"[=[ ]==] ]=]", 0, 1, 12},
      {"[=x", 0, std::nullopt, 0},
      {"[=[ ]=", 0, 1, 0},
      {"x", 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(luaLongBracket(c.text, c.pos), c.level) << c.text;
    // Without an opening bracket there is no level to pass on, so skipLuaLong is not called and
    // the end in such a row goes unused.
    if (!c.level) continue;
    auto end = skipLuaLong(c.text, c.pos, *c.level);
    if (c.end == 0) {
      ASSERT_FALSE(end.has_value()) << c.text;
      EXPECT_EQ(end.error().text(), "unclosed Lua long string");
    } else {
      ASSERT_TRUE(end.has_value()) << c.text;
      EXPECT_EQ(*end, c.end) << c.text;
    }
  }
}

TEST(LuaBlock, ReturnsOffsetOfClosingBrace) {
  const std::string text = "{ if x then t = {'}'} end } tail";
  // The offset passed in lies just after the opening brace. The result is the offset of the
  // matching brace itself, here 26, whereas skipLuaLong answers with the offset after its closing
  // bracket.
  auto close = skipLuaBlock(text, 1);
  ASSERT_TRUE(close.has_value()) << close.error().text();
  // The search text includes the tail because the braces at 18 and 20 come earlier: one is in a
  // Lua string, the other closes the table.
  EXPECT_EQ(*close, text.find("} tail"));
}

// Tokens of a large text are contiguous in order and every word's bytes
// reproduce its value when the word needs no unescaping.
TEST(Lex, LongWordsAndManyTokensKeepExactRanges) {
  // Each line gives three tokens, the name, the path and the ";", so 2000 lines make 6000 and the
  // last line starts at index 5997.
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "ssl_certificate /etc/ssl/certs/site" + std::to_string(i) + ".example.test.pem;\n";
  auto tokens = lexNginx(text);
  ASSERT_TRUE(tokens.has_value());
  // Stops the test on a wrong count, since the fixed indexes below rely on it.
  ASSERT_EQ(tokens->size(), 6000u);
  for (const auto& t : *tokens) ASSERT_EQ(text.substr(t.start, t.end - t.start), t.value);
  EXPECT_EQ((*tokens)[5997].value, "ssl_certificate");
  EXPECT_EQ((*tokens)[5998].value, "/etc/ssl/certs/site1999.example.test.pem");
}

}  // namespace
}  // namespace korvane::nginx
