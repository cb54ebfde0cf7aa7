// The main of every test program: GoogleTest's, plus a check that each test
// (and each suite's set-up and tear-down) leaves every replaceable operation
// and every process-wide swap as it found them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/hook.h"
#include "platform/process.h"
#include "util/output.h"

namespace korvane::testing {
namespace {

struct Snapshot {
  std::map<const platform::HookBase*, platform::HookBase::State> hooks;
  std::map<std::string, const void*> swaps;
};

Snapshot take() {
  Snapshot s;
  for (const auto* h : platform::HookBase::all()) s.hooks.emplace(h, h->state());
  s.swaps = {
      {"platform::env()", &platform::env()},
      {"platform::clock()", &platform::clock()},
      {"platform::processes()", &platform::processes()},
      {"platform::processRunner()", &platform::processRunner()},
      {"util::stdoutWriter()", util::stdoutWriter().get()},
      {"util::stderrWriter()", util::stderrWriter().get()},
  };
  return s;
}

// What differs between before and now; a hook first seen now counts as
// changed unless it is untouched.
std::vector<std::string> leaks(const Snapshot& before) {
  std::vector<std::string> out;
  for (const auto* h : platform::HookBase::all()) {
    auto it = before.hooks.find(h);
    const auto want = it != before.hooks.end() ? it->second : h->pristine();
    if (h->state() != want) out.push_back("the hook declared at " + h->where());
  }
  for (const auto& [name, was] : take().swaps)
    if (before.swaps.at(name) != was) out.push_back(name);
  return out;
}

class LeakCheck : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = take(); }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = take(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& what : leaks(test_))
      ADD_FAILURE() << "the test left " << what << " changed";
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    // A suite's own set-up and tear-down run outside its tests.
    for (const auto& what : leaks(suite_))
      ADD_FAILURE() << "test suite " << suite.name() << " left " << what << " changed";
  }

  Snapshot suite_;
  Snapshot test_;
};

}  // namespace
}  // namespace korvane::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Appended after the printer, so its failures are printed with the test.
  ::testing::UnitTest::GetInstance()->listeners().Append(new korvane::testing::LeakCheck);
  return RUN_ALL_TESTS();
}
