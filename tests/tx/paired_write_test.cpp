/*
 * Tests a write of two files that should change together or not at all. The cases follow its order
 * of work: stage both files, let each check accept its staged file, then move them into place
 * inside the gate, with a failure provoked at one of these points. Listing the folder as well as
 * reading the files shows whether a staged file was left behind.
 */
#include "tx/paired_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "platform/env.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace korvane::tx {
namespace {

using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

const util::ReplaceRules kRules{.mode = 0644, .rule = platform::newFileInherit};

// Directory iteration has no fixed order, hence the set. It lists dot files too, so a hidden
// leftover would show.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Index of the file the error blames: 0 for the first, 1 for the second. Success and an error
// without that detail both give 99, which no file has.
size_t failedIndex(const Status& st) {
  const auto* which = st ? nullptr : st.error().find<PairedWriteFailure>();
  return which ? which->which : 99;
}

// The second file does not exist at the start, so this covers creating a file as well as replacing
// one.
TEST(PairedWrite, BothFilesTakeTheirNewContent) {
  testing::TempDir dir;
  writeAll(dir.file("first"), "old first");
  ASSERT_TRUE(writePaired({{dir.file("first"), "new first", kRules, {}},
                           {dir.file("second"), "new second", kRules, {}}}));
  EXPECT_EQ(readAll(dir.file("first")), "new first");
  EXPECT_EQ(readAll(dir.file("second")), "new second");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"first", "second"}));
}

// When the second file cannot be moved into place the first is put back as
// it was: its old content, or no file when there was none.
TEST(PairedWrite, AFailedSecondMovePutsTheFirstBack) {
  for (bool firstExisted : {true, false}) {
    SCOPED_TRACE(firstExisted ? "first existed" : "first was new");
    testing::TempDir dir;
    if (firstExisted) writeAll(dir.file("first"), "old first");
    writeAll(dir.file("second"), "old second");
    testing::FaultEnv faults;
    platform::ScopedEnv scoped(faults);
    // The fault matches on the path, so the first file's move goes through and there is something
    // to put back when the second one fails.
    faults.arm(testing::FaultOp::Rename, {.pathContains = "second"});

    auto st = writePaired({{dir.file("first"), "new first", kRules, {}},
                           {dir.file("second"), "new second", kRules, {}}});
    EXPECT_EQ(failedIndex(st), 1u);
    EXPECT_EQ(readAll(dir.file("second")), "old second");
    if (firstExisted)
      EXPECT_EQ(readAll(dir.file("first")), "old first");
    else
      EXPECT_FALSE(fs::exists(dir.file("first")));
    // Nothing extra may stay in the folder, and a first file that was new must be gone again.
    const std::set<std::string> left =
        firstExisted ? std::set<std::string>{"first", "second"} : std::set<std::string>{"second"};
    EXPECT_EQ(namesIn(dir.path()), left);
  }
}

TEST(PairedWrite, ARefusalMovesNothingAndLeavesNoStagedFile) {
  testing::TempDir dir;
  writeAll(dir.file("first"), "old first");
  writeAll(dir.file("second"), "not ours");
  // The check is handed the staged file before anything moves. Refusing the second file shows that
  // the first one waits for it: its old content stays although nothing was wrong with its own
  // write.
  auto refuse = [](const util::StagedFile&) -> Status { return fail("refused"); };
  auto st = writePaired({{dir.file("first"), "new first", kRules, {}},
                         {dir.file("second"), "new second", kRules, refuse}});
  EXPECT_EQ(failedIndex(st), 1u);
  EXPECT_EQ(readAll(dir.file("first")), "old first");
  EXPECT_EQ(readAll(dir.file("second")), "not ours");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"first", "second"}));
}

// The gate runs once everything is staged and accepted, never for a write
// refused before; the moves happen inside it, and a gate that fails moves
// nothing and leaves no staged file.
TEST(PairedWrite, TheMovesRunInsideTheGateOnlyOnceEveryFileIsAccepted) {
  testing::TempDir dir;
  writeAll(dir.file("first"), "old first");
  writeAll(dir.file("second"), "not ours");
  int gated = 0;
  auto refuse = [](const util::StagedFile&) -> Status { return fail("refused"); };
  // Runs the moves and passes their result on, so the gate changes nothing but the count.
  auto counting = [&](const std::function<Status()>& moves) {
    ++gated;
    return moves();
  };
  EXPECT_FALSE(writePaired({{dir.file("first"), "new first", kRules, {}},
                            {dir.file("second"), "new second", kRules, refuse}},
                           nullptr, counting));
  EXPECT_EQ(gated, 0);

  // Does not call the moves it is given, so both files must keep their content; its own error is
  // what the caller gets back.
  auto closed = [&](const std::function<Status()>&) -> Status {
    ++gated;
    return fail("closed");
  };
  auto st = writePaired({{dir.file("first"), "new first", kRules, {}},
                         {dir.file("second"), "new second", kRules, {}}},
                        nullptr, closed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "closed");
  // The gate's failure belongs to neither file, so the error carries no index.
  EXPECT_EQ(failedIndex(st), 99u);
  EXPECT_EQ(gated, 1);
  EXPECT_EQ(readAll(dir.file("first")), "old first");
  EXPECT_EQ(readAll(dir.file("second")), "not ours");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"first", "second"}));

  // The failed attempts left nothing in the way: the same pair now goes through, and the count
  // rises from 1 to 2.
  EXPECT_TRUE(writePaired({{dir.file("first"), "new first", kRules, {}},
                           {dir.file("second"), "new second", kRules, {}}},
                          nullptr, counting));
  EXPECT_EQ(gated, 2);
  EXPECT_EQ(readAll(dir.file("second")), "new second");
}

}  // namespace
}  // namespace korvane::tx
