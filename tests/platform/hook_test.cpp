// Replaceable operations: overrides nest and end in any order, installs made
// under a ScopedInstall are undone, and a test program fails a test that
// leaves one changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hook.h"
#include "platform/process.h"

namespace korvane::platform {
namespace {

using ::testing::HasSubstr;
using Named = Hook<std::string()>;

// The string is captured by value, so the callable does not depend on the argument that it was
// made from.
auto returns(std::string s) {
  return [s] { return s; };
}

struct EndCase {
  const char* name;
  std::vector<int> endOrder;           // indexes of the overrides a, b, c
  std::vector<std::string> afterEach;  // what the hook calls after each ends
};

class OverrideEndTable : public ::testing::TestWithParam<EndCase> {};

TEST_P(OverrideEndTable, TheInnermostLiveOverrideIsCalled) {
  const EndCase& c = GetParam();
  Named hook(returns("default"));
  std::vector<std::optional<Named::Override>> layers(3);
  // Overrides are stacked in the order a, b, c, which makes c the innermost. The optionals allow
  // each one to be ended on its own.
  for (int i = 0; i < 3; ++i) layers[i].emplace(hook.override(returns(std::string(1, char('a' + i)))));
  EXPECT_EQ(hook(), "c");
  for (size_t step = 0; step < c.endOrder.size(); ++step) {
    layers[c.endOrder[step]].reset();
    EXPECT_EQ(hook(), c.afterEach[step]) << "after step " << step;
  }
  // Giving the default result is not enough: the hook's state must also equal its pristine one,
  // with no trace of ended layers.
  EXPECT_EQ(hook.state(), hook.pristine());
}

// In "Middle", b ends first and c is still called. When c ends, the hook has to step past the dead
// b to a, and only then back to the default.
INSTANTIATE_TEST_SUITE_P(
    Orders, OverrideEndTable,
    ::testing::Values(EndCase{"Innermost", {2, 1, 0}, {"b", "a", "default"}},
                      EndCase{"Outermost", {0, 1, 2}, {"c", "c", "default"}},
                      EndCase{"Middle", {1, 2, 0}, {"c", "a", "default"}},
                      EndCase{"OuterThenInner", {0, 2, 1}, {"c", "b", "default"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HookTest, ReplacingAHeldOverrideEndsWithTheOriginal) {
  Named hook(returns("default"));
  std::optional<Named::Override> held;
  held.emplace(hook.override(returns("first")));
  // The argument is evaluated before emplace destroys the old value, so "second" is laid over
  // "first" while that is still live. "first" then ends underneath it and must not take "second"
  // along.
  held.emplace(hook.override(returns("second")));
  EXPECT_EQ(hook(), "second");
  Named::Override moved = std::move(*held);
  // The override has been moved out, so ending this emptied object must not end the one that is
  // now in moved.
  held.reset();
  EXPECT_EQ(hook(), "second");
  {
    // Moving it into the block hands over the duty to end it, which happens at the closing brace
    // and not when moved goes away.
    Named::Override gone = std::move(moved);
  }
  EXPECT_EQ(hook(), "default");
  EXPECT_EQ(hook.state(), hook.pristine());
}

void installShared(Named& a, Named& b) {
  a.install(returns("installed a"));
  b.install(returns("installed b"));
}

TEST(HookTest, AScopedInstallPutsBackWhatItsInstallersReplaced) {
  Named a(returns("default a"));
  Named b(returns("default b"));
  const auto before = b.state();
  {
    // Made before the install, yet still the one called after it: an install goes beneath live
    // overrides. The scope ends first and then this override, which leaves the original default.
    auto over = a.override(returns("override a"));
    ScopedInstall outer([&] { installShared(a, b); });
    EXPECT_EQ(a(), "override a");
    EXPECT_EQ(b(), "installed b");
    {
      ScopedInstall inner([&] { b.install(returns("again b")); });
      EXPECT_EQ(b(), "again b");
    }
    // The inner scope puts back what it found, which is the outer scope's install and not the
    // default.
    EXPECT_EQ(b(), "installed b");
  }
  EXPECT_EQ(a(), "default a");
  EXPECT_EQ(b(), "default b");
  EXPECT_EQ(a.state(), a.pristine());
  EXPECT_EQ(b.state(), before);
}

TEST(HookTest, AnInstallOutsideAScopeStays) {
  Named hook(returns("default"));
  hook.install(returns("installed"));
  EXPECT_EQ(hook(), "installed");
  EXPECT_NE(hook.state(), hook.pristine());
  { auto over = hook.override(returns("override")); }
  // Ending an override uncovers what was installed below it, so the install outlives it.
  EXPECT_EQ(hook(), "installed");
}

TEST(HookTest, EveryLiveHookIsListedWithItsDeclaration) {
  std::unique_ptr<Named> hook(new Named(returns("x")));
  const HookBase* listed = hook.get();
  EXPECT_THAT(HookBase::all(), ::testing::Contains(listed));
  EXPECT_THAT(hook->where(), HasSubstr("hook_test.cpp:"));
  hook.reset();
  EXPECT_THAT(HookBase::all(), ::testing::Not(::testing::Contains(listed)));
}

// Left changed on purpose; run only by the test below in a program of its own.
Named programHook(returns("default"));

TEST(HookLeakTest, DISABLED_LeavesAnOverride) {
  // Never deleted, so the override is still live when the test ends.
  new Named::Override(programHook.override(returns("leaked")));
}

TEST(HookLeakTest, DISABLED_LeavesAnInstall) { programHook.install(returns("leaked")); }

// Runs this same program again through /proc/self/exe, with a filter that picks one disabled test,
// so the expected failure stays out of this run. The child must exit with an error, name this file
// as the place of the hook's declaration and mark that very test as failed.
TEST(HookLeakTest, ATestThatLeavesAHookChangedFailsItsProgram) {
  for (const char* test : {"DISABLED_LeavesAnOverride", "DISABLED_LeavesAnInstall"}) {
    RunOptions opts;
    opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_also_run_disabled_tests", std::string("--gtest_filter=HookLeakTest.") + test};
    opts.timeout = std::chrono::seconds(60);
    auto r = runProcess(opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->exitCode, 0) << r->output;
    EXPECT_THAT(r->output, HasSubstr("the test left the hook declared at"));
    EXPECT_THAT(r->output, HasSubstr("hook_test.cpp:"));
    EXPECT_THAT(r->output, HasSubstr(std::string("[  FAILED  ] HookLeakTest.") + test));
  }
}

}  // namespace
}  // namespace korvane::platform
