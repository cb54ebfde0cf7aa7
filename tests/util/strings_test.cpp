// The shared text helpers: only A-Z fold, every part is joined, an empty one
// included, and a line splits into its words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/strings.h"

namespace korvane::util {
namespace {

TEST(StringsTest, OnlyAsciiLettersFold) {
  EXPECT_EQ(lower("Shop.EXAMPLE.test"), "shop.example.test");
  EXPECT_EQ(lower("ÄÖ-Straße.DE"), "ÄÖ-straße.de");  // UTF-8 bytes stay as they are
  EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_TRUE(equalFold("HTTPS", "https"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("https", "http"));
  EXPECT_FALSE(equalFold("Ä", "ä"));
  EXPECT_FALSE(equalFold("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

TEST(StringsTest, JoinedSeparatesEveryPair) {
  EXPECT_EQ(joined(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(joined(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(joined(std::vector<std::string>{"", "b", ""}, ","), ",b,");
  EXPECT_EQ(joined({"x", "", "z"}, std::string_view("\0", 1)), std::string("x\0\0z", 4));
}

TEST(StringsTest, SplitWordsAtRunsOfWhiteSpace) {
  EXPECT_THAT(splitWords("  /etc/nginx/*.conf \t /srv/vhost/*.conf\n"),
              ::testing::ElementsAre("/etc/nginx/*.conf", "/srv/vhost/*.conf"));
  EXPECT_TRUE(splitWords(" \t ").empty());
  EXPECT_THAT(splitWords("a"), ::testing::ElementsAre("a"));
}

}  // namespace
}  // namespace korvane::util
