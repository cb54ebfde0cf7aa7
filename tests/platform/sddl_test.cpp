/*
 * Checks the text form of access lists in both directions, and the mapping between SIDs and Unix
 * accounts. The parse table gives each text with either the list it must yield or the fact that it
 * must be refused. The format test then writes a list and parses it again, which ties the two
 * functions together: what one writes, the other must read back as an equal list.
 */
#include <gtest/gtest.h>

#include "platform/security.h"

namespace korvane::platform {
namespace {

constexpr uint8_t kOICI = kObjectInherit | kContainerInherit;

// One row of the table. When ok is false, want is left empty and is not compared.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
  Dacl want;

  // GoogleTest calls this to show the parameter, so a failed row appears by its name.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseSddlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSddlTest, ParsesOrRefuses) {
  const auto& c = GetParam();
  auto got = parseSddlDacl(c.text);
  // This must be an ASSERT: the test reads *got below, which is valid only when parsing succeeded.
  ASSERT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error().text());
  if (c.ok) {
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The bool that closes each wanted list says whether it is protected, which follows from the P
// after "D:". So "D:P" is a valid list with no entries, while an empty text is refused. Accepted
// entries are of type A, have six fields and leave the two object fields empty. One bad part
// refuses the whole text, and so does anything after the last bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseSddlTest,
    ::testing::Values(
        ParseCase{"ProtectedAliasesAndUserSid",
                  "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-22-1-1000)",
                  true,
                  {{{"S-1-5-18", kFileAll, kOICI},
                    {"S-1-5-32-544", kFileAll, kOICI},
                    {"S-1-22-1-1000", kFileAll, kOICI}},
                   true}},
        ParseCase{"InheritFlagsAndRights", "D:(A;;FR;;;WD)(A;OI;FW;;;BU)(A;CI;FX;;;AU)",
                  true,
                  {{{"S-1-1-0", kFileRead, 0},
                    {"S-1-5-32-545", kFileWrite, kObjectInherit},
                    {"S-1-5-11", kFileExecute, kContainerInherit}},
                   false}},
        ParseCase{"HexRightsAndGroupSid", "D:(A;OICI;0x1200a9;;;S-1-22-2-33)", true,
                  {{{"S-1-22-2-33", 0x1200A9, kOICI}}, false}},
        ParseCase{"CombinedRights", "D:(A;OICI;FRFX;;;SY)", true,
                  {{{"S-1-5-18", kFileRead | kFileExecute, kOICI}}, false}},
        ParseCase{"ProtectedEmpty", "D:P", true, {{}, true}},
        ParseCase{"Empty", "", false, {}},
        ParseCase{"OwnerPrefix", "O:SYD:P(A;;FA;;;SY)", false, {}},
        ParseCase{"DenyEntry", "D:P(D;OICI;FA;;;SY)", false, {}},
        ParseCase{"UnknownAlias", "D:P(A;OICI;FA;;;XX)", false, {}},
        ParseCase{"BrokenSid", "D:P(A;OICI;FA;;;S-1-)", false, {}},
        ParseCase{"UnknownRight", "D:P(A;OICI;ZZ;;;SY)", false, {}},
        ParseCase{"BadHexRight", "D:P(A;OICI;0xZZ;;;SY)", false, {}},
        ParseCase{"UnknownFlag", "D:P(A;OICIXX;FA;;;SY)", false, {}},
        ParseCase{"Unterminated", "D:P(A;OICI;FA;;;SY", false, {}},
        ParseCase{"FiveFields", "D:P(A;OICI;FA;;SY)", false, {}},
        ParseCase{"ObjectEntry", "D:P(A;OICI;FA;guid;;SY)", false, {}},
        ParseCase{"TrailingText", "D:P(A;OICI;FA;;;SY)x", false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A right with a name of its own is written by it, as FA or FW. Read and execute together are
// written as the number 0x1200a9 and not as FRFX, although the parser takes both forms.
TEST(FormatSddl, WritesAliasesAndRoundTrips) {
  Dacl d{{{"S-1-5-18", kFileAll, kOICI},
          {"S-1-5-32-544", kFileAll, kOICI},
          {"S-1-22-1-1000", kFileAll, kOICI},
          {"S-1-1-0", kFileRead | kFileExecute, kOICI},
          {"S-1-5-32-545", kFileWrite, kObjectInherit}},
         true};
  std::string text = formatSddlDacl(d);
  EXPECT_EQ(text,
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-22-1-1000)"
            "(A;OICI;0x1200a9;;;WD)(A;OI;FW;;;BU)");
  auto back = parseSddlDacl(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

// The refused numbers lie just past the limits: 4294967296 is 2^32, one more than a sub-authority
// can hold, and 281474976710656 is 2^48, one more than the authority can hold. The last row has 16
// sub-authorities where 15 are allowed. None at all is fine, as in "S-1-5".
TEST(Sid, ValidityTable) {
  struct Case {
    const char* sid;
    bool valid;
  };
  const Case cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-22-1-0", true},
      {"S-1-0x0000000000FF-1", true},
      {"S-1-5", true},
      {"", false},
      {"SY", false},
      {"S-2-5-18", false},
      {"S-1-5-", false},
      {"S-1--5", false},
      {"S-1-5-18 ", false},
      {"S-1-5-4294967296", false},
      {"S-1-281474976710656-1", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidSid(c.sid), c.valid) << c.sid;
}

// Users are under S-1-22-1 and groups under S-1-22-2, with the id as the last number. Each reverse
// lookup refuses the other kind, so a group's SID cannot pass for the user with the same number.
TEST(Sid, MapsAccountsLikeSamba) {
  EXPECT_EQ(sidForUid(1000), "S-1-22-1-1000");
  EXPECT_EQ(sidForGid(33), "S-1-22-2-33");
  EXPECT_EQ(uidForSid("S-1-22-1-1000"), 1000u);
  EXPECT_EQ(gidForSid("S-1-22-2-33"), 33u);
  EXPECT_FALSE(uidForSid("S-1-22-2-33"));
  EXPECT_FALSE(gidForSid("S-1-22-1-33"));
  EXPECT_FALSE(uidForSid("S-1-22-1-"));
  EXPECT_FALSE(uidForSid("S-1-22-1-12x"));
}

}  // namespace
}  // namespace korvane::platform
