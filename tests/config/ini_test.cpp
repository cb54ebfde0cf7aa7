/*
 * Checks how INI text is read, looked up and written back. Reading tests compare the stored
 * values, lookup tests go through get(), which adds the fallback to parent sections and the
 * expansion of references, and writing tests change a document and compare the serialized bytes.
 * Many writing tests then parse their own output again, because text that is written must read
 * back as the same value. The default section is addressed by the empty name throughout.
 */
#include "config/ini.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvane::config {
namespace {

// Parses text that is expected to be valid. A failure is recorded and the test goes on with an
// empty document, which relies on empty text parsing without an error.
IniDocument parsed(std::string_view text) {
  auto doc = IniDocument::parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc ? std::move(*doc) : *IniDocument::parse("");
}

// Reads the value as stored, without parent fallback or expansion. The marker text keeps a missing
// section or key apart from a key with an empty value.
std::string rawValue(const IniDocument& doc, std::string_view section, std::string_view key) {
  auto* s = doc.section(section);
  auto* k = s ? s->find(key) : nullptr;
  return k ? k->value : "<missing>";
}

// Keeps the stored order, so a test can check positions as well as presence.
std::vector<std::string> keyNames(const IniSection& s) {
  std::vector<std::string> names;
  for (const auto& k : s.keys) names.push_back(k.name);
  return names;
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string section;
  std::string key;
  std::string want;
};

// Some cases combine rules. In the triple-quoted value, CRLF becomes a plain line feed and the
// text after the closing quotes is dropped. An unclosed backquote does not swallow the following
// lines. In the continuation case, the blanks around each joined piece go away, so "a", "b" and
// "c" give "abc".
TEST(IniRead, ValuesFollowTheReadingRules) {
  const std::vector<ReadCase> cases = {
      {"byte-order mark", "\xEF\xBB\xBFk = v\n", "", "k", "v"},
      {"indented lines", "   [s]\n\t k = v\n", "s", "k", "v"},
      {"colon delimiter", "k: v\n", "", "k", "v"},
      {"first delimiter wins", "url = https://h:8443/x\n", "", "url", "https://h:8443/x"},
      {"backquoted name", "`a=b` = 1\n", "", "a=b", "1"},
      {"double-quoted name", "\"a:b\" : 2\n", "", "a:b", "2"},
      {"triple-quoted name", "\"\"\"a`b\"\"\" = 3\n", "", "a`b", "3"},
      {"triple-quoted value over lines", "k = \"\"\"l1\r\n  l2\"\"\" ignored\r\n", "", "k", "l1\n  l2"},
      {"backquoted value over lines", "k = `l1\nl2`\nj = 1\n", "", "k", "l1\nl2"},
      {"backquotes keep comment marks", "k = `a;b#c`\n", "", "k", "a;b#c"},
      {"unclosed backquote reads plain", "k = `abc\nj = 1\n", "", "k", "`abc"},
      {"backslash continuation", "k = a\\\n   b\\  \n c\n", "", "k", "abc"},
      {"hash comment", "[third.mirvo]\nkey_secret = x # y\n", "third.mirvo", "key_secret", "x"},
      {"semicolon comment", "k = a;b\n", "", "k", "a"},
      {"double quotes dropped", "k = \" v \"\n", "", "k", " v "},
      {"single quotes dropped", "k = 'v'\n", "", "k", "v"},
      {"inner quote keeps the pair", "k = \"a\"b\"\n", "", "k", "\"a\"b\""},
      {"lone quote kept", "k = \"\n", "", "k", "\""},
      {"later duplicate value wins", "a = 1\nb = 2\na = 3\n", "", "a", "3"},
      {"header up to the last bracket", "[a]b] ; note\nk = v\n", "a]b", "k", "v"},
      {"DEFAULT header is the default section", "[s]\n[DEFAULT]\nk = v\n", "", "k", "v"},
      {"empty value", "k =\n", "", "k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawValue(parsed(c.text), c.section, c.key), c.want);
  }
}

// A repeated key keeps its first position while taking the later value, and a repeated section
// adds its keys to the first one. The count of three includes the default section, which comes
// first.
TEST(IniRead, DuplicatesMergeInFirstPlace) {
  auto doc = parsed("a = 1\nb = 2\na = 3\n[s]\nx = 1\n[t]\n[s]\ny = 2\n");
  ASSERT_EQ(doc.sections().size(), 3u);
  EXPECT_THAT(keyNames(doc.sections()[0]), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(doc.sections()[1].name, "s");
  EXPECT_THAT(keyNames(doc.sections()[1]), ::testing::ElementsAre("x", "y"));
  EXPECT_EQ(doc.sections()[2].name, "t");
}

// One bad line fails the whole load, even after valid ones. The message quotes the line without
// its indentation, so "  [" is reported as "[".
TEST(IniRead, MalformedLinesFailTheLoad) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k = 1\n[abc\n", "unclosed section: [abc"},
      {"  [\n", "unclosed section: ["},
      {"[]\n", "empty section name: []"},
      {"k = 1\nsingleword\n", "key-value delimiter not found: singleword"},
      {"`a=b`\n", "key-value delimiter not found: `a=b`"},
  };
  for (const auto& [text, want] : cases) {
    auto doc = IniDocument::parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().text(), want);
  }
}

// A comment belongs to the next key or section header and keeps its mark. One that nothing
// follows, like "# end", goes to the document's trailing comments.
TEST(IniRead, CommentsAttachToWhatFollows) {
  auto doc = parsed("; top\nk = v\n# before s\n[s]\n;inner\nx = 1\n# end\n");
  ASSERT_NE(doc.section("")->find("k"), nullptr);
  EXPECT_THAT(doc.section("")->find("k")->comments, ::testing::ElementsAre("; top"));
  EXPECT_THAT(doc.section("s")->comments, ::testing::ElementsAre("# before s"));
  EXPECT_THAT(doc.section("s")->find("x")->comments, ::testing::ElementsAre(";inner"));
  EXPECT_THAT(doc.trailingComments(), ::testing::ElementsAre("# end"));
}

struct LookupCase {
  std::string name;
  std::string section;
  std::string key;
  std::string want;
};

TEST(IniLookup, FallbackAndReferenceExpansion) {
  // Plain lookup and references differ: a key missing from a section and its parents reads as
  // empty, while a reference may also fall back to the default section. That is why "base" reads
  // empty in third.mirvo but expands inside [s]. A key that refers to itself takes the default
  // section's value, so p becomes "root/x". For a.b.c the search passes the absent a.b and finds h
  // in [a]. The text of loop starts with one z and gains one per pass, which makes 100 after 99
  // passes.
  const auto doc = parsed(
      "base = C:/x\nh = D\np = root\nloop = %(loop)sz\n"
      "[third]\napi_url = u\n"
      "[third.mirvo]\nkey_id = i\n"
      "[s]\nh = S\nsame = %(h)s\np = %(p)s/x\npath = %(base)s/y\n"
      "unknown = %(nope)s/y\nstops = %(nope)s %(h)s\nchain = %(same)s+%(same)s\n"
      "[a]\nh = P\n[a.b.c]\nviaParent = %(h)s\n");
  const std::vector<LookupCase> cases = {
      {"parent section", "third.mirvo", "api_url", "u"},
      {"own key before parent", "third.mirvo", "key_id", "i"},
      {"missing section reads empty", "third.west", "username", ""},
      {"no fallback to the default section", "third.mirvo", "base", ""},
      {"names are case-sensitive", "third.mirvo", "API_URL", ""},
      {"section names are case-sensitive", "Third.mirvo", "api_url", ""},
      {"reference to the default section", "s", "path", "C:/x/y"},
      {"same section before default", "s", "same", "S"},
      {"reference naming the key itself", "s", "p", "root/x"},
      {"reference through parents", "a.b.c", "viaParent", "P"},
      {"unknown reference unchanged", "s", "unknown", "%(nope)s/y"},
      {"expansion stops at an unknown name", "s", "stops", "%(nope)s %(h)s"},
      {"expanded values expand again", "s", "chain", "S+S"},
      {"at most 99 passes", "", "loop", "%(loop)s" + std::string(100, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc.get(c.section, c.key), c.want);
  }
}

// Each level doubles the text: 24 levels would make 16 M copies of "x".
TEST(IniLookup, ExpansionThatOutgrowsItsLimitFails) {
  std::string text = "k0 = x\n";
  // Each key refers twice to the one before, so k10 expands to 1024 characters, k16 would reach
  // 65536, and k24 lies far beyond the limit.
  for (int i = 1; i <= 24; ++i)
    text += fmt::format("k{} = %(k{})s%(k{})s\n", i, i - 1, i - 1);
  text += "[s]\nv = %(k24)s\nsmall = %(k10)s\n";
  const auto doc = parsed(text);

  // The error names the key that was asked for, not the inner key at which the text grew too long.
  auto big = doc.get("s", "v");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "configuration value v of section [s] expands beyond 65536 bytes");
  // The limit holds for a direct lookup too, and the default section, addressed by an empty name,
  // appears as DEFAULT in the message.
  auto top = doc.get("", "k24");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), "configuration value k24 of section [DEFAULT] expands beyond 65536 bytes");
  EXPECT_EQ(doc.get("s", "small"), std::string(1024, 'x'));
}

// Setting a key follows the same path as a lookup. api_url exists in the parent [third], so it is
// changed there and no copy appears in third.mirvo. key_secret is found nowhere and goes into the
// section that was named, and an unknown section is added at the end.
TEST(IniWrite, SetChangesTheKeyWhereLookupFindsIt) {
  auto doc = parsed("[third]\napi_url = u\n[third.mirvo]\nkey_id = i\n");
  doc.set("third.mirvo", "api_url", "v");
  doc.set("third.mirvo", "key_secret", "k");
  doc.set("new", "a", "1");
  EXPECT_EQ(rawValue(doc, "third", "api_url"), "v");
  EXPECT_THAT(keyNames(*doc.section("third.mirvo")), ::testing::ElementsAre("key_id", "key_secret"));
  EXPECT_EQ(doc.sections().back().name, "new");
}

TEST(IniWrite, ExactText) {
  // The input is deliberately uneven: it has a byte-order mark, bare line feeds, irregular blanks
  // around comments and delimiters, and a missing blank line between sections. The output has to
  // even all of that out.
  auto doc = parsed(
      "\xEF\xBB\xBF; top note\nname = korvane\n"
      "[third.mirvo]\n#   key comment  \napi_url = https://x\nkey_secret=s\n\n"
      "; section note\n[nginx:a.com]\nenabled = true\n#tail\n");
  doc.sectionOrAdd("nginx:a.com").set("x=y", "a;b");
  doc.sectionOrAdd("nginx:a.com").set("config", " C:/nginx.conf");
  doc.set("", "multi", "l1\nl2");
  // Names are padded to the longest one in their section, counted with their quotes: "`x=y`" takes
  // five characters and gets two more to match "enabled". The line break inside the value of multi
  // is written as CRLF, like the line ends.
  const std::string want =
      "; top note\r\n"
      "name  = korvane\r\n"
      "multi = \"\"\"l1\r\nl2\"\"\"\r\n"
      "\r\n"
      "[third.mirvo]\r\n"
      "# key comment\r\n"
      "api_url    = https://x\r\n"
      "key_secret = s\r\n"
      "\r\n"
      "; section note\r\n"
      "[nginx:a.com]\r\n"
      "enabled = true\r\n"
      "`x=y`   = `a;b`\r\n"
      "config  = \" C:/nginx.conf\"\r\n"
      "# tail\r\n";
  auto text = doc.serialize();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, want);
  // Reading the output and writing it again must change nothing, otherwise each save would alter
  // the file a little more.
  auto again = parsed(*text);
  EXPECT_EQ(again.serialize().value_or(""), want);
}

// The default section produces no header, and a document without content gives empty text. The
// fallback "<error>" keeps a failed write from passing as that empty text. A comment is still
// written when there are no keys.
TEST(IniWrite, DefaultSectionWithoutKeysIsLeftOut) {
  auto doc = parsed("[s]\nk = v\n");
  EXPECT_EQ(doc.serialize().value_or("<error>"), "[s]\r\nk = v\r\n");
  EXPECT_EQ(parsed("").serialize().value_or("<error>"), "");
  EXPECT_EQ(parsed("; only a note\n").serialize().value_or("<error>"), "; only a note\r\n");
}

// Sections are matched by their full name, so removing the parent leaves its ".targets" section
// alone. Removing a missing section or the default one returns false. A section added again goes
// to the end, not to its former place.
TEST(IniWrite, RemoveSectionKeepsTheOthers) {
  auto doc = parsed("[third.pfsense.fw]\na = 1\n[third.pfsense.fw.targets]\nd = r\n");
  EXPECT_TRUE(doc.removeSection("third.pfsense.fw"));
  EXPECT_FALSE(doc.removeSection("third.pfsense.fw"));
  EXPECT_FALSE(doc.removeSection(""));
  doc.sectionOrAdd("third.pfsense.fw").set("a", "2");
  EXPECT_EQ(doc.serialize().value_or("<error>"),
            "[third.pfsense.fw.targets]\r\nd = r\r\n\r\n[third.pfsense.fw]\r\na = 2\r\n");
}

struct FormCase {
  std::string value;
  std::string written;  // what follows "k = "
};

// The form depends on what would be misread. Outer blanks take double quotes; comment marks, a
// trailing backslash and enclosing quotes take backquotes. Line breaks, or a backquote in a value
// that needs quoting, call for triple quotes, and "`a\"\"\"", which rules out both, falls back to
// single quotes. In "x\r\ny" the line feed is written as CRLF, giving two carriage returns, and
// reading takes one of them away again.
TEST(IniWrite, AwkwardValuesTakeAFormThatReadsBack) {
  const std::vector<FormCase> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a;b", "`a;b`"},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"C:\\x\\", "`C:\\x\\`"},
      {"\"q\"", "`\"q\"`"},
      {"'q'", "`'q'`"},
      {"\"\"\"x", "`\"\"\"x`"},
      {"`x", "\"\"\"`x\"\"\""},
      {"l1\nl2", "\"\"\"l1\r\nl2\"\"\""},
      {"a`b\\", "\"\"\"a`b\\\"\"\""},
      {"a`b\"", "a`b\""},
      {"x\r\ny", "\"\"\"x\r\r\ny\"\"\""},
      {"a`b\"\"\"c", "a`b\"\"\"c"},
      {"`a\"\"\"", "'`a\"\"\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = parsed("");
    doc.set("s", "k", c.value);
    // A second key follows so that a value that runs on, for example through a trailing backslash,
    // would swallow it and be noticed. Its five-letter name also explains the padding after k in
    // the expected text.
    doc.set("s", "after", "tail");
    auto text = doc.serialize();
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "[s]\r\nk     = " + c.written + "\r\nafter = tail\r\n");
    auto back = parsed(*text);
    EXPECT_EQ(rawValue(back, "s", "k"), c.value);
    EXPECT_EQ(rawValue(back, "s", "after"), "tail");
  }
}

// Unquoted, these names would be split at a delimiter, taken for a comment or a section header, or
// lose their outer blanks. Each has to be found again under exactly the same name.
TEST(IniWrite, AwkwardNamesReadBack) {
  for (std::string name : {"a=b", "a:b", "a\"b", "a`b", "#x", ";x", "[x", " sp ", "a`b=\"c"}) {
    SCOPED_TRACE(name);
    auto doc = parsed("");
    doc.sectionOrAdd("s").set(name, "v");
    auto text = doc.serialize();
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(rawValue(parsed(*text), "s", name), "v") << *text;
  }
}

TEST(IniWrite, UnrepresentableTextFailsTheWrite) {
  // The first value contains a line break, a backquote and triple quotes, so no quoting form can
  // hold it. The second could use just single quotes, but it ends in one itself, and a pair with
  // an inner quote is not removed on reading.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a`b\"\"\"c\nd", "value of \"k\" in section \"s\" cannot be written"},
      {"`a\"\"\"'", "value of \"k\" in section \"s\" cannot be written"},
  };
  for (const auto& [value, want] : cases) {
    auto doc = parsed("");
    doc.set("s", "k", value);
    auto text = doc.serialize();
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_THAT(text.error().text(), ::testing::StartsWith(want));
  }
  // Names have no form for a line break, so the write fails as a whole. For a section this holds
  // even without keys.
  auto doc = parsed("");
  doc.sectionOrAdd("s").set("line\nbreak", "v");
  EXPECT_FALSE(doc.serialize().has_value());
  auto sec = parsed("");
  sec.sectionOrAdd("a\nb");
  EXPECT_FALSE(sec.serialize().has_value());
}

}  // namespace
}  // namespace korvane::config
