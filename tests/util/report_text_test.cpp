// The text that goes into reports: valid UTF-8 of at most 900 bytes.
#include "util/report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8_check.h"

namespace korvane::util {
namespace {

using korvane::testing::validUtf8;

TEST(ReportTextTest, ValidUtf8OfAtMost900Bytes) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string han = "表";  // three bytes
  std::string many;
  // 400 characters of three bytes make 1200 bytes, well over the limit.
  for (int i = 0; i < 400; ++i) many += han;
  // The "x" shifts the characters so that the limit falls inside one: 1 + 897 is 898 bytes, and
  // one more character would make 901. A sequence cut short gets one replacement for each of its
  // bytes.
  const std::vector<Case> cases = {
      {"short text unchanged", "nginx not found", "nginx not found"},
      {"bad bytes replaced", "a\xff" "b\xe8\xa1", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at a character boundary", "x" + many, "x" + many.substr(0, 897)},
  };
  for (const auto& c : cases) {
    const std::string got = reportText(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_LE(got.size(), 900u) << c.name;
    EXPECT_TRUE(validUtf8(got)) << c.name;
  }
}

}  // namespace
}  // namespace korvane::util
