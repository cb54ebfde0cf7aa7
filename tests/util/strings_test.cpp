// The shared text helpers: only A-Z fold, every part is joined, an empty one
// included, a line splits into its words, and a shell word reads back as
// the text it quotes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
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

TEST(StringsTest, ShellWordQuotesOnlyWhatTheShellWouldRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/nginx/nginx.conf", "/etc/nginx/nginx.conf"},
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"a_b-c+d=e@f%g,h", "a_b-c+d=e@f%g,h"},
      {"", "''"},
      {"/opt/my nginx/nginx.conf", "'/opt/my nginx/nginx.conf'"},
      {"it's", "'it'\\''s'"},
      {"$HOME;rm *", "'$HOME;rm *'"},
      {"a`id`.test", "'a`id`.test'"},
      {"/opt/$x/nginx.conf", "'/opt/$x/nginx.conf'"},
      {"证书", "'证书'"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(shellWord(text), word) << text;
}

}  // namespace
}  // namespace korvane::util
