// The discovery pass against devices that never answer: they are asked side
// by side, and the stop of the pass's thread ends it whatever they do, each
// device keeping the record an earlier scan stored.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pfsense/agent_side.h"
#include "pfsense/connections.h"
#include "pfsense/state.h"
#include "platform/cancel.h"
#include "util/diag_log.h"
#include "support/pfsense/ssh_rig.h"
#include "support/silent_listener.h"
#include "support/wait_until.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using namespace std::chrono_literals;
using korvane::testing::SilentListener;
using korvane::testing::SSHRig;
using korvane::testing::waitUntil;
using testing::InTempDir;

constexpr const char* kEarlierScan = "2026-01-01T00:00:00.000+00:00";

class PfSenseDiscoveryStop : public ::testing::Test, public InTempDir {
 protected:
  // Records of the named devices as an earlier scan left them.
  void seed(const std::vector<std::string>& names) {
    ASSERT_TRUE(updatePfSenseState([&](Devices& d) {
      for (const auto& n : names) {
        d[n].ScannedAt = kEarlierScan;
        d[n].Inv.Version = "2.6";
      }
    }));
  }
  void expectKept(const std::vector<std::string>& names) {
    auto state = readPfSenseState();
    ASSERT_TRUE(state) << state.error().text();
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(state->contains(n));
      EXPECT_EQ(state->at(n).ScannedAt, kEarlierScan);
      EXPECT_EQ(state->at(n).Error, "");
      EXPECT_EQ(state->at(n).Inv.Version, "2.6");
    }
  }

  struct Outcome {
    bool askedBeforeStop = false;
    bool endedAfterStop = false;
  };
  // Runs the pass on a thread with a stop of its own, fires the stop once
  // asked() holds, and tells whether the pass then ended.
  Outcome runStoppedOnce(const std::function<bool()>& asked) {
    platform::CancelToken stop;
    std::atomic<bool> ended{false};
    std::thread pass([&] {
      platform::ScopedThreadStop scope(stop);
      RunPfSenseDiscovery();
      ended = true;
    });
    Outcome o;
    o.askedBeforeStop = waitUntil(asked, 20s);
    stop.cancel();
    o.endedAfterStop = waitUntil([&] { return ended.load(); }, 10s);
    pass.join();
    return o;
  }
};

TEST_F(PfSenseDiscoveryStop, RestDevicesThatNeverAnswerAreAskedSideBySideAndTheStopEndsThePass) {
  std::vector<std::unique_ptr<SilentListener>> devices;
  std::vector<std::string> names;
  std::string conf;
  for (int i = 0; i < 3; ++i) {
    devices.push_back(std::make_unique<SilentListener>());
    ASSERT_TRUE(devices.back()->ok());
    names.push_back("gw" + std::to_string(i));
    conf += "[third.pfsense." + names.back() + "]\napi_url = https://" + devices.back()->address() +
            "\napi_key = test-api-key-0001\n";
  }
  writeConf(conf);
  seed(names);
  auto o = runStoppedOnce([&] {
    return std::all_of(devices.begin(), devices.end(), [](const auto& d) { return d->accepted() > 0; });
  });
  EXPECT_TRUE(o.askedBeforeStop);
  EXPECT_TRUE(o.endedAfterStop);
  expectKept(names);
}

TEST_F(PfSenseDiscoveryStop, AnSSHDeviceWhoseCommandNeverEndsIsLeftWhenTheStopEndsThePass) {
  SSHRig rig;
  ASSERT_TRUE(rig.ok()) << rig.sshdLog();
  auto key = EnsurePfSenseSSHKey("gw", false);
  ASSERT_TRUE(key) << key.error().text();
  rig.authorize(key->publicLine);
  // The command runs until the channel is gone.
  rig.setCommand("cat >/dev/null; touch \"$BRISVAL_RIG_ROOT/asked\"; while sleep 0.2; do echo . >&2; done");
  writeConf("[third.pfsense.gw]\ntransport = ssh\nssh_address = " + rig.address() +
            "\nssh_user = " + rig.user() + "\nssh_key = " + PfSenseSSHKeyPath("gw") +
            "\nssh_host_key = " + rig.hostKeyPin() + "\n");
  seed({"gw"});
  auto o = runStoppedOnce([&] { return std::filesystem::exists(rig.file("asked")); });
  EXPECT_TRUE(o.askedBeforeStop);
  EXPECT_TRUE(o.endedAfterStop);
  expectKept({"gw"});
}

// Only one helper thread can be made: its devices are asked by the threads
// that started, and the pass ends with every device's answer, never with
// std::terminate over a helper still joinable.
TEST_F(PfSenseDiscoveryStop, AHelperThatCannotStartLeavesItsDevicesToTheOthers) {
  std::vector<std::string> names;
  std::string conf;
  for (int i = 0; i < 4; ++i) {
    names.push_back("gw" + std::to_string(i));
    // Nothing listens there: each device fails at once.
    conf += "[third.pfsense." + names.back() +
            "]\napi_url = https://127.0.0.1:1\napi_key = test-api-key-0001\n";
  }
  writeConf(conf);
  seed(names);
  int started = 0;
  auto helpers = startInventoryHelperFunc.override([&](std::function<void()> work) {
    if (++started > 1) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(work));
  });
  auto diag = util::diagLogTargets.override([] { return std::vector<std::string>{"diag.log"}; });
  testing::CapturedLog log;

  RunPfSenseDiscovery();

  EXPECT_EQ(started, 2);
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(state->contains(n));
    EXPECT_NE(state->at(n).ScannedAt, kEarlierScan);
    EXPECT_THAT(state->at(n).Error, ::testing::StartsWith("pfSense connection failed: "));
  }
  EXPECT_THAT(log.text(), ::testing::HasSubstr("[pfsense] inventory helper fault: "));
}

}  // namespace
}  // namespace korvane::pfsense
