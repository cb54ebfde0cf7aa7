// The local discovery loop on simulated time: each wait moves the clock to
// its end, and a pass may take simulated time of its own; every target's
// pass runs whatever other targets are installed; the caller waits a bounded
// time for the first pass, whose waits the stop ends.
#include "agent/discovery_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/work_dir.h"
#include "platform/cancel.h"
#include "support/kept_overrides.h"
#include "support/fake_clock.h"
#include "util/diag_log.h"

namespace korvane::agent {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class DiscoveryLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overrides_.keep(util::diagLogTargets, [] { return std::vector<std::string>{"diag.log"}; });
    clock_.steady = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    clock_.wait = [this](const platform::CancelToken& token, Clock::duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (waits_.size() >= waitLimit_) token.cancel();
      now_ += d;
      return token.cancelled();
    };
    overrides_.keep(iisOps().runIISAutoDiscoveryFunc, [this] {
      std::lock_guard lock(mu_);
      passes_.push_back(Pass{now_, std::this_thread::get_id()});
      if (auto extra = passLength_.find(passes_.size()); extra != passLength_.end())
        now_ += extra->second;
    });
  }
  std::vector<seconds> passTimes() {
    std::lock_guard lock(mu_);
    std::vector<seconds> out;
    for (const auto& p : passes_)
      out.push_back(std::chrono::duration_cast<seconds>(p.at - Clock::time_point{}));
    return out;
  }

  struct Pass {
    Clock::time_point at;
    std::thread::id thread;
  };
  testing::InTempDir cwd_;
  testing::CapturedLog log_;
  korvane::testing::KeptOverrides overrides_;
  std::mutex mu_;
  Clock::time_point now_{};
  std::vector<Clock::duration> waits_;
  korvane::testing::FakeClock clock_;
  size_t waitLimit_ = 0;
  std::vector<Pass> passes_;
  std::map<size_t, Clock::duration> passLength_;  // by pass number, from 1
};

TEST_F(DiscoveryLoopTest, FirstPassBeforeTheCallerReturnsThenEvery300SecondsWithOneCatchUp) {
  waitLimit_ = 5;
  passLength_[2] = seconds(700);  // ticks at 600 and 900 fall due during it
  platform::CancelToken token;
  {
    auto worker = startDiscoveryLoop(token);
    std::lock_guard lock(mu_);
    ASSERT_GE(passes_.size(), 1u);
  }
  EXPECT_THAT(passTimes(), ElementsAre(seconds(0), seconds(300), seconds(1000), seconds(1200),
                                       seconds(1500)));
  for (size_t i = 0; i < passes_.size(); ++i)
    EXPECT_NE(passes_[i].thread, std::this_thread::get_id()) << i;
  EXPECT_THAT(waits_, ElementsAre(seconds(300), seconds(0), seconds(200), seconds(300),
                                  seconds(300)));
}

TEST_F(DiscoveryLoopTest, AFaultInOnePassNeitherStopsTheOthersNorTheWorker) {
  waitLimit_ = 3;
  overrides_.keep(nginxOps().runNginxAutoDiscoveryFunc, []() -> std::vector<activation::ServiceReport> {
    throw std::runtime_error("process snapshot failed");
  });
  int pfsense = 0;
  overrides_.keep(pfsenseOps().runPfSenseDiscoveryFunc, [&] { ++pfsense; });
  platform::CancelToken token;
  startDiscoveryLoop(token);  // joined here, after the third wait cancels
  EXPECT_THAT(passTimes(), ElementsAre(seconds(0), seconds(300), seconds(600)));
  EXPECT_EQ(pfsense, 3);
  EXPECT_THAT(log_.text(), HasSubstr("[discovery] nginx fault: process snapshot failed"));
}

// No nginx installer: its pass answers "nothing here" and the IIS and
// pfSense passes still run, in their order.
TEST_F(DiscoveryLoopTest, EveryOtherTargetDiscoversWithNginxAtItsDefaults) {
  std::vector<std::string> order;
  overrides_.keep(iisOps().runIISAutoDiscoveryFunc, [&] { order.push_back("iis"); });
  overrides_.keep(pfsenseOps().runPfSenseDiscoveryFunc, [&] { order.push_back("pfsense"); });
  runLocalDiscovery();
  EXPECT_THAT(order, ElementsAre("iis", "pfsense"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("fault")));
}

TEST(DiscoveryWorkerTest, TheCallerWaitsForAFirstPassUpToItsLimitAndTheStopEndsThePass) {
  korvane::testing::KeptOverrides overrides;
  std::atomic<bool> iisEnded{false};
  std::atomic<int> pfsensePasses{0};
  // A pass that waits as long as the thread's stop lets it.
  overrides.keep(iisOps().runIISAutoDiscoveryFunc, [&] {
    (void)platform::threadStop().waitFor(std::chrono::hours(1));
    iisEnded = true;
  });
  overrides.keep(pfsenseOps().runPfSenseDiscoveryFunc, [&] { ++pfsensePasses; });
  platform::CancelToken token;
  {
    auto worker = startDiscoveryLoop(token, std::chrono::milliseconds(50));
    EXPECT_FALSE(iisEnded);
    token.cancel();
  }
  // The stop ended the waiting pass; the passes after it still ran.
  EXPECT_TRUE(iisEnded);
  EXPECT_EQ(pfsensePasses, 1);
}

TEST(DiscoveryWorkerTest, CancellationEndsTheWaitingWorker) {
  platform::CancelToken token;
  auto worker = startDiscoveryLoop(token);
  token.cancel();
  // The worker's destructor joins: it returns only because the wait ended.
}

}  // namespace
}  // namespace korvane::agent
