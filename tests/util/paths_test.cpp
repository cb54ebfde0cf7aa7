// The lexical path helpers.
#include "util/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane::util {
namespace {

TEST(PathsTest, CleanPath) {
  // A ".." at the root is dropped, but in a relative path it stays once nothing is left to cancel:
  // in "a/../../b" the first removes "a" and the second remains, giving "../b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},           {"/", "/"},         {"/a//b/./c/", "/a/b/c"}, {"/../a", "/a"},
      {"a/../../b", "../b"}, {"a/b/..", "a"}, {"./", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(PathsTest, DirBaseSplitsAtTheLastSeparator) {
  // The separator itself belongs to neither part.
  EXPECT_EQ(pathDirBase("a/b/c"), (std::pair<std::string, std::string>{"a/b", "c"}));
  EXPECT_EQ(pathDirBase("c"), (std::pair<std::string, std::string>{"", "c"}));
}

}  // namespace
}  // namespace korvane::util
