/*
 * Checks two text clean-ups against tables of raw bytes, and the fallback for the host name.
 * normalizePairCode() drops white space and zero-width characters anywhere in a code and
 * upper-cases the rest, while util::trimSpace() removes white space at the two ends alone. Both
 * tables share one case type, and both expect bytes that are not UTF-8 to pass through unchanged.
 */
#include <gtest/gtest.h>

#include "cli/activation_flow.h"
#include "platform/system.h"
#include "util/trim.h"

namespace korvane::cli {
namespace {

struct Case {
  const char* name;
  std::string in, want;
};
// gtest finds this by argument-dependent lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string caseName(const ::testing::TestParamInfo<Case>& p) { return p.param.name; }

class NormalizePairCode : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizePairCode, RemovesSpaceAndZeroWidthAndUpperCases) {
  EXPECT_EQ(normalizePairCode(GetParam().in), GetParam().want);
}

// Some literals are split, as in "\xa0" "2", because a hex escape takes in every hex digit that
// follows. In that case the zero-width space, the no-break space and the outer breaks go, the
// hyphen stays, and "AB-12" is left.
INSTANTIATE_TEST_SUITE_P(
    Codes, NormalizePairCode,
    ::testing::Values(
        Case{"InnerSpace", "ab 12", "AB12"}, Case{"AlreadyNormal", "AB12", "AB12"},
        Case{"TabsBreaksAndNoBreakSpace", "\tab\xe2\x80\x8b-1\xc2\xa0" "2\r\n",
             "AB-12"},  // U+200B, U+00A0
        // U+FEFF, U+2060, U+200C, U+200D, U+3000, U+2003, U+205F, U+0085
        Case{"ZeroWidthAndIdeographicSpace",
             "\xef\xbb\xbfx\xe2\x81\xa0y\xe2\x80\x8c\xe2\x80\x8dz\xe3\x80\x80", "XYZ"},
        Case{"OnlyUnicodeSpace", "\xe2\x80\x83\xe2\x81\x9f\xc2\x85", ""},
        Case{"LatinOne", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xb1", "\xc3\x84\xc3\x96\xc3\x9c\xc3\x91"},
        Case{"GreekCyrillicLatinExtended", "\xcf\x89\xd0\xb6\xc4\x81",
             "\xce\xa9\xd0\x96\xc4\x80"},  // ω ж ā
        Case{"FullWidth", "\xef\xbd\x81", "\xef\xbc\xa1"},  // full-width a
        Case{"ChineseUnchanged", "\xe4\xb8\xad k", "\xe4\xb8\xadK"},
        // Bytes that are no UTF-8 stay as they are; what follows is still read.
        Case{"StrayByte", "a\xff b", "A\xff" "B"},
        Case{"CutSequence", "\xe2\x80 a", "\xe2\x80" "A"}, Case{"Empty", "", ""}),
    caseName);

class TrimSpace : public ::testing::TestWithParam<Case> {};

TEST_P(TrimSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(util::trimSpace(GetParam().in), GetParam().want);
}

// ZeroWidthStays marks the difference from the pair code: U+200B is not white space, so trimming
// keeps it.
INSTANTIATE_TEST_SUITE_P(Texts, TrimSpace,
                         ::testing::Values(Case{"AsciiSpace", "  a b\t\n", "a b"},
                                           Case{"UnicodeSpace", "\xe3\x80\x80x\xc2\xa0", "x"},
                                           Case{"ZeroWidthStays", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
                                           Case{"StrayByteStays", " \xff ", "\xff"},
                                           Case{"OnlySpace", " \t ", ""}),
                         caseName);

TEST(DefaultHostname, IsTheSystemsNameOrUnknown) {
  // The expectation follows the machine the test runs on, so one run covers one of the two
  // outcomes.
  std::string name = platform::hostName();
  EXPECT_EQ(DefaultHostname(), name.empty() ? "unknown" : name);
}

}  // namespace
}  // namespace korvane::cli
