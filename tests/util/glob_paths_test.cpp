// File-name patterns: sorted matches per component, no leading dots, bad
// patterns match nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "util/glob_paths.h"

namespace korvane::util {
namespace {

TEST(GlobPathsTest, PatternsMatchWithinOneComponentSortedByName) {
  korvane::testing::TempDir dir;
  for (const char* rel : {"b/x", "a2/x", "a1/x", "a1/y", "c/z", "conf.d/b.conf", "conf.d/a.conf",
                          "conf.d/c.txt", "conf.d/.hidden.conf", "conf.d/sub/d.conf", ".dot/x"}) {
    // Opening an ofstream does not create missing directories.
    std::filesystem::create_directories(std::filesystem::path(dir.file(rel)).parent_path());
    std::ofstream(dir.file(rel)) << "";
  }
  struct Case {
    std::string pattern;
    std::vector<std::string> matches;
  };
  // An unclosed bracket or a trailing backslash yields nothing, even though c/z exists. A doubled
  // slash comes back as one, and a dot written out in the pattern does match .dot.
  const std::vector<Case> cases = {
      {"*/x", {"a1/x", "a2/x", "b/x"}},
      {"a?/*", {"a1/x", "a1/y", "a2/x"}},
      {"[ab]*/x", {"a1/x", "a2/x", "b/x"}},
      {"c/z", {"c/z"}},
      {"c//z", {"c/z"}},
      {"c/none", {}},
      {"*/[x", {}},
      {"c/z\\", {}},
      {"conf.d/*.conf", {"conf.d/a.conf", "conf.d/b.conf"}},
      {"*/sub/*.conf", {"conf.d/sub/d.conf"}},
      {"missing/*.conf", {}},
      {".dot/*", {".dot/x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& m : c.matches) want.push_back(dir.file(m));
    EXPECT_EQ(globPaths(dir.file(c.pattern)), want) << c.pattern;
  }
}

TEST(GlobPathsTest, ARelativePatternMatchesUnderTheWorkingDirectory) {
  korvane::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("conf"));
  std::ofstream(dir.file("conf/a.conf")) << "";
  // The working directory belongs to the whole process, so it is put back before the check and
  // before the temporary directory goes away.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto got = globPaths("conf/*.conf");
  std::filesystem::current_path(saved);
  // Results keep the relative form of the pattern.
  EXPECT_EQ(got, std::vector<std::string>{"conf/a.conf"});
}

}  // namespace
}  // namespace korvane::util
