// The real daemon's stop against what holds it from outside: a server that
// takes connections and never answers (during a heartbeat, during the flush
// of queued results) and another process holding the nginx registry's lock
// at a first start, when the approval mode is written.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation/records.h"
#include "agent/result_queue.h"
#include "cli/child_process.h"
#include "platform/file_lock.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ChildProcess;

class DaemonStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "home", "tmp", "work/config"})
      fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
  }

  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  std::string work() const { return dir_.path() + "/work"; }
  std::string output() const { return korvane::testing::readAll(dir_.path() + "/daemon.out"); }

  // The pairing with the server at url; no approval mode unless given.
  void writeConfig(const std::string& url, const std::string& mode = "") {
    std::ofstream(work() + "/config/conf.ini")
        << mode << "[third.mirvo]\napi_url = " << url << "\nkey_id = kid\nkey_secret = ksecret\n";
  }

  ChildProcess startDaemon() {
    return ChildProcess({bin(), "daemon"},
                        {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp",
                         "NO_COLOR=1", "PATH=/usr/bin:/bin"},
                        work(), dir_.path() + "/daemon.out");
  }

  korvane::testing::TempDir dir_;
};

class SilentServerStopTest : public DaemonStopTest {
 protected:
  void SetUp() override {
    DaemonStopTest::SetUp();
    ASSERT_TRUE(server_.ok());
    writeConfig(url(), "approval_mode = auto\n");
  }
  std::string url() const { return "http://" + server_.address(); }

  // Stored results of earlier tasks, waiting for the flush.
  std::vector<std::string> queueResults(int count) {
    std::vector<std::string> paths;
    fs::create_directories(work() + "/" + agent::deployOutboxDir(url(), "kid"));
    for (int id = 1; id <= count; ++id) {
      activation::DeployResultRequest r;
      r.TaskId = id;
      r.Status = "failed";
      r.ReasonCode = "unknown";
      paths.push_back(work() + "/" + agent::deployReceiptPath(url(), "kid", id));
      korvane::testing::writeAll(paths.back(), activation::compact(activation::toJson(r)));
    }
    return paths;
  }

  // Stops the daemon once the server holds its first request; the daemon
  // must end within 5 s and post nothing more.
  void stopDuringTheFirstRequest() {
    ChildProcess daemon = startDaemon();
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(korvane::testing::waitUntil([&] { return server_.accepted() > 0; }, 20s)) << output();
    const size_t asked = server_.accepted();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(5s), 0) << output();
    EXPECT_EQ(server_.accepted(), asked) << "a request started after the stop\n" << output();
  }

  korvane::testing::SilentListener server_;
};

TEST_F(SilentServerStopTest, AStopDuringAHeartbeatEndsTheDaemonWithinFiveSeconds) {
  stopDuringTheFirstRequest();
}

TEST_F(SilentServerStopTest, AStopDuringTheFlushEndsItAndKeepsEveryResultQueued) {
  const auto queued = queueResults(12);
  stopDuringTheFirstRequest();
  for (const auto& path : queued) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_THAT(output(), Not(HasSubstr("[heartbeat] failed")));
}

// A first start writes approval_mode while another process holds the nginx
// registry's lock for as long as it likes.
class HeldRegistryLockTest : public DaemonStopTest {
 protected:
  void SetUp() override {
    DaemonStopTest::SetUp();
    auto started = korvane::testing::MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->addKey("kid", "ksecret");
    writeConfig(server_->url());
    auto lock = platform::FileLock::tryAcquire(work() + "/config/nginx-bindings.json.lock");
    ASSERT_TRUE(lock) << lock.error().text();
    held_.emplace(std::move(*lock));
  }

  std::unique_ptr<korvane::testing::MirvoDouble> server_;
  std::optional<platform::FileLock> held_;
};

TEST_F(HeldRegistryLockTest, AStopEndsTheDaemonWithinEightSeconds) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  std::this_thread::sleep_for(3s);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << output();
}

TEST_F(HeldRegistryLockTest, TheFirstHeartbeatDoesNotWaitAndTheLogSaysWhatHappened) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  const bool beat = korvane::testing::waitUntil(
      [&] { return !server_->requests(korvane::testing::kHeartbeatPath).empty(); }, 10s);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << output();
  EXPECT_TRUE(beat) << output();
  EXPECT_THAT(korvane::testing::readAll(work() + "/config/conf.ini"),
              HasSubstr("approval_mode = local"));
  EXPECT_THAT(output(), HasSubstr("[approval] approval_mode=local stored; automatically approved "
                                  "nginx bindings not removed: "));
  EXPECT_THAT(output(), Not(HasSubstr("cannot persist")));
}

}  // namespace
}  // namespace korvane::cli
