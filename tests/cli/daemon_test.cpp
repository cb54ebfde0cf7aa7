// The daemon command in this process: its signal handling, and the real
// heartbeat loop and task road against the server double, with only the
// nginx deployment played by the test.
#include "cli/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/heartbeat.h"
#include "agent/loop_lock.h"
#include "agent/ops/nginx.h"
#include "agent/result_queue.h"
#include "agent/task_workers.h"
#include "cli/cli_fixture.h"
#include "platform/file_lock.h"
#include "support/cert_factory.h"
#include "support/mirvo/mirvo_double.h"
#include "util/files.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvane::testing::kDeployCertPath;
using korvane::testing::kDeployResultPath;
using korvane::testing::kHeartbeatPath;
using korvane::testing::MirvoDouble;

bool stopSignalsBlocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1;
}

// Blocks the stop signals in this thread and every thread started while it
// lives, so a signal sent to the process can only reach the daemon's watcher.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

class DaemonSignalTest : public testing::CliTest {};

TEST_F(DaemonSignalTest, FirstSignalCancelsTheLoopLaterOnesChangeNothing) {
  ASSERT_FALSE(stopSignalsBlocked());
  std::atomic<bool> cancelled{false};
  auto loop = daemonLoopFunc.override([&](platform::CancelToken token, const std::string&) {
    EXPECT_TRUE(stopSignalsBlocked());
    std::thread([] {
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGTERM);
    }).join();
    cancelled = token.waitFor(30s);
    ::kill(::getpid(), SIGTERM);  // while stopping: dropped
  });
  auto r = execute({"daemon"});
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(r.out, "korvane daemon 已启动 (按 Ctrl+C 退出)\n正在优雅退出...\n");
  EXPECT_FALSE(stopSignalsBlocked());
}

TEST_F(DaemonSignalTest, LoopThatEndsByItselfEndsTheDaemonWithoutTheExitLine) {
  auto loop = daemonLoopFunc.override([](platform::CancelToken, const std::string&) {});
  auto r = execute({"daemon"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "korvane daemon 已启动 (按 Ctrl+C 退出)\n");
  EXPECT_FALSE(stopSignalsBlocked());
}

constexpr const char* kDomain = "shop.test";
constexpr int64_t kTask = 7;

class DaemonTaskTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->addKey("kid", "ksecret");
    std::ofstream(path(config::kConfigFile))
        << "[third.mirvo]\napi_url = " << server_->url() << "\nkey_id = kid\nkey_secret = ksecret\n";
    ASSERT_TRUE(db::AddCertificateToDBWrapper(
        {.Domain = kDomain, .CertPath = "/srv/a.crt", .KeyPath = "/srv/a.key", .CertSource = "mirvo"}));

    activation::PendingTask task;
    task.TaskId = kTask;
    task.CertId = 1;
    task.Domain = kDomain;
    task.ExpectedFingerprint = util::certificateFingerprint(cert_.cert.get());
    server_->addTask(task, {cert_.certPem, cert_.keyPem, ""});
  }

  // Runs the daemon until done() holds (or a minute has passed), then stops
  // it with SIGTERM.
  void runDaemonUntil(const std::function<bool()>& done) {
    std::thread stopper([&] {
      korvane::testing::waitUntil(done, 60s, 50ms);
      ::kill(::getpid(), SIGTERM);
    });
    auto r = execute({"daemon"});
    stopper.join();
    EXPECT_TRUE(r.status);
  }

  bool delivered() const {
    for (const auto& r : server_->results())
      if (r.TaskId == kTask) return true;
    return false;
  }

  BlockedStopSignals blocked_;
  korvane::testing::TestCert cert_ = korvane::testing::makeLeaf({kDomain});
  std::unique_ptr<MirvoDouble> server_;
  std::atomic<int> deploys_{0};
  // Heartbeats every 200 ms instead of the server's interval; no pause
  // between result sends.
  korvane::testing::FakeClock clock_;
  DaemonTaskTest() {
    clock_.wait = [](const platform::CancelToken& t, platform::SteadyDuration until) {
      return t.waitFor(std::min<platform::SteadyDuration>(until, 200ms));
    };
    clock_.sleep = [](platform::SteadyDuration) {};
  }
  decltype(agent::nginxOps().nginxSettingsFunc.override({})) settings_ =
      agent::nginxOps().nginxSettingsFunc.override([](const std::string&)
                                                       -> Result<agent::DomainNginxSettings> {
        return agent::DomainNginxSettings{{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", "127.0.0.1:443"},
                                          true};
      });
  decltype(agent::nginxOps().deployNginxFunc.override({})) deploy_ =
      agent::nginxOps().deployNginxFunc.override(
          [this](const agent::NginxSettings&, const db::Certificate&) -> Result<std::string> {
            ++deploys_;
            return util::certificateFingerprint(cert_.cert.get());
          });
};

TEST_F(DaemonTaskTest, TaskHandedOutAgainWhileFetchingIsFetchedAndDeployedOnce) {
  // The fetch is answered only after two more heartbeats handed the task out.
  server_->holdUntil(kDeployCertPath, kHeartbeatPath, 2);
  std::optional<size_t> beatsAtDelivery;
  runDaemonUntil([&] {
    size_t beats = server_->requests(kHeartbeatPath).size();
    if (!beatsAtDelivery && delivered()) beatsAtDelivery = beats;
    return beatsAtDelivery && beats >= *beatsAtDelivery + 2;
  });

  ASSERT_EQ(server_->requests(kDeployCertPath).size(), 1u);
  auto results = server_->results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Status, "success");
  EXPECT_EQ(deploys_, 1);

  // In arrival order: heartbeats between the fetch and the result.
  int handedOutDuringRun = 0;
  bool fetching = false;
  for (const auto& r : server_->requests()) {
    if (r.path == kDeployCertPath) fetching = true;
    if (r.path == kDeployResultPath) break;
    if (fetching && r.path == kHeartbeatPath) ++handedOutDuringRun;
  }
  EXPECT_GE(handedOutDuringRun, 2);
}

TEST_F(DaemonTaskTest, UndeliveredResultIsResentFromItsReceiptNotDeployedAgain) {
  server_->failStatus(kDeployResultPath, 500, 5);
  std::string receipt = agent::deployReceiptPath(server_->url(), "kid", kTask);
  bool sawReceipt = false;
  runDaemonUntil([&] {
    sawReceipt = sawReceipt || std::filesystem::exists(path(receipt));
    return delivered() && !std::filesystem::exists(path(receipt));
  });

  EXPECT_TRUE(sawReceipt);
  EXPECT_FALSE(std::filesystem::exists(path(receipt)));
  EXPECT_EQ(server_->requests(kDeployCertPath).size(), 1u);
  EXPECT_EQ(deploys_, 1);
  ASSERT_FALSE(server_->results().empty());
  for (const auto& r : server_->results()) EXPECT_EQ(r.Status, "success");
  EXPECT_GE(server_->requests(kDeployResultPath).size(), 6u);
}

// A stop while tasks wait their turn: the running deployment finishes and
// its outcome stays queued (no request starts after the stop), the rest end
// without fetching or deploying and without an outcome, so the server hands
// them out again later.
TEST_F(DaemonTaskTest, StopLeavesTasksThatHaveNotStartedForALaterHeartbeat) {
  for (int64_t id = kTask + 1; id <= kTask + 5; ++id) {
    activation::PendingTask more;
    more.TaskId = id;
    more.CertId = 1;
    more.Domain = kDomain;
    more.ExpectedFingerprint = util::certificateFingerprint(cert_.cert.get());
    server_->addTask(more, {cert_.certPem, cert_.keyPem, ""});
  }
  std::atomic<bool> stopping{false};
  auto watchStop = agent::waitForWorkersFunc.override([&](const agent::TaskWorkers& workers) {
    stopping = true;
    workers.waitAll();
  });
  // The first deployment lasts until the loop is stopping; the other tasks
  // wait for the deploy lock meanwhile.
  auto slowDeploy = agent::nginxOps().deployNginxFunc.override(
      [&](const agent::NginxSettings&, const db::Certificate&) -> Result<std::string> {
        ++deploys_;
        while (!stopping) std::this_thread::sleep_for(10ms);
        return util::certificateFingerprint(cert_.cert.get());
      });
  runDaemonUntil([&] { return deploys_ > 0; });

  EXPECT_EQ(deploys_, 1);
  EXPECT_EQ(server_->requests(kDeployCertPath).size(), 1u);
  EXPECT_EQ(server_->results().size(), 0u);
  // Whichever task took the deploy lock first.
  std::vector<std::string> queued;
  for (int64_t id = kTask; id <= kTask + 5; ++id)
    if (auto r = agent::readDeployReceipt(server_->url(), "kid", id)) queued.push_back(r->Status);
  EXPECT_THAT(queued, ElementsAre("success"));
}

// A daemon that the window's loop holds back waits for it instead of
// exiting (a service manager would start it again and again), says so once,
// and runs the loop once the window has let the lock go.
TEST_F(DaemonTaskTest, DaemonBesideTheWindowsLoopWaitsAndTakesItOver) {
  auto window = agent::lockHeartbeatLoop(agent::LoopHolder::Window);
  ASSERT_TRUE(window) << window.error().text();
  std::optional<agent::LoopLock> held(std::move(*window));
  korvane::testing::FakeClock clock;
  int waits = 0;
  clock.wait = [&](const platform::CancelToken& t, platform::SteadyDuration) {
    if (++waits == 3) held.reset();
    return t.cancelled();
  };
  int loops = 0;
  auto loop = daemonLoopFunc.override([&](platform::CancelToken, const std::string&) { ++loops; });
  auto r = execute({"daemon"});
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(r.out,
            "korvane daemon 已启动 (按 Ctrl+C 退出)\n"
            "the korvane window of this working directory runs its heartbeat loop "
            "(config/daemon.lock is locked); the daemon takes the heartbeats over once it closes\n"
            "the korvane window of this working directory has closed; the daemon runs the "
            "heartbeat loop\n");
}

// One daemon per working directory: a second one would take the same tasks.
TEST_F(DaemonTaskTest, SecondDaemonInTheSameWorkingDirectoryIsRefused) {
  auto held = platform::FileLock::tryAcquire("config/daemon.lock");
  ASSERT_TRUE(held) << held.error().text();
  auto loop = daemonLoopFunc.override([](platform::CancelToken, const std::string&) {
    ADD_FAILURE() << "the loop ran beside another daemon";
  });
  auto r = execute({"daemon"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(),
            "another korvane daemon is already running in this working directory "
            "(config/daemon.lock is locked)");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvane::cli
