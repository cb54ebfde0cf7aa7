// The real daemon's stop against work under way: an HTTP-01 preparation
// with a slow configuration test, a certificate download the server holds
// open, and queued results the server answers slowly.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation/records.h"
#include "agent/discovery_loop.h"
#include "agent/result_queue.h"
#include "agent/work_dir.h"
#include "cli/child_process.h"
#include "config/store.h"
#include "nginx/discovery/managed_layout.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/instance/binary_trust.h"
#include "nginx/recovery_fixture.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/nginx_instance.h"
#include "support/nginx_wrapper.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tx/lock_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::MirvoDouble;
using korvane::testing::readAll;
using korvane::testing::waitUntil;
using testing::ChildProcess;

// The program copied into a folder of its own, run with a private home.
class ProgramCopy {
 public:
  ProgramCopy() {
    for (const char* d : {"bin", "home", "tmp"}) fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
  }
  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  std::string output() const { return readAll(dir_.path() + "/daemon.out"); }

  ChildProcess daemon(const std::string& workDir) const {
    return ChildProcess({bin(), "daemon"},
                        {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp",
                         "NO_COLOR=1", "PATH=/usr/bin:/bin"},
                        workDir, dir_.path() + "/daemon.out");
  }

 private:
  korvane::testing::TempDir dir_;
};

std::unique_ptr<MirvoDouble> startServer() {
  auto started = MirvoDouble::start();
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return nullptr;
  (*started)->addKey("kid", "ksecret");
  return std::move(*started);
}

// The pairing with url in the working directory's configuration.
Status pairWith(const std::string& url) {
  for (auto [key, value] : {std::pair{"api_url", url}, std::pair{"key_id", std::string("kid")},
                            std::pair{"key_secret", std::string("ksecret")}})
    if (auto st = config::SetConfig("third.mirvo", key, value); !st) return st;
  return {};
}

std::optional<std::chrono::steady_clock::time_point> firstArrival(const MirvoDouble& server,
                                                                  const char* path) {
  auto seen = server.requests(path);
  if (seen.empty()) return std::nullopt;
  return seen.front().at;
}

// --- A stop during an HTTP-01 preparation -------------------------------

// A plain-HTTP site of an nginx that is configured but not started (its
// port-80 listen is never bound), run through the wrapper: every
// configuration test takes kWrapperSlowPause, and a reload does nothing.
class PreparationStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the nginx wrapper must be owned by root";
    if (!korvane::testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    if (auto st = nginx::checkNginxBinaryTrust(wrapper_.binary()); !st)
      GTEST_SKIP() << "the build tree cannot hold a trusted binary: " << st.error().text();
    ASSERT_TRUE(config::InitConfig());
    ASSERT_TRUE(config::SetConfig("", "approval_mode", "auto"));
    server_ = startServer();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(pairWith(server_->url()));
    settings_ = {wrapper_.binary(), nginx_.config(), nginx_.prefix(), "127.0.0.1:443"};
    wrapper_.set("test", korvane::testing::WrapperStep::Slow);
    wrapper_.set("reload", korvane::testing::WrapperStep::Noop);
  }

  // The site as it was before any preparation, scanned into the registry;
  // its binding id.
  std::string freshSite() {
    const std::string servers = "server {\n    listen 80;\n    server_name prep.test;\n    root " +
                                nginx_.path("html") + ";\n}\n";
    EXPECT_TRUE(nginx_.writeConfig(servers));
    original_ = readAll(nginx_.config());
    std::error_code ec;
    fs::remove_all(nginx::nginxManagedDir(settings_), ec);
    // So that each case stands alone, whatever the one before left.
    fs::remove_all(tx::lockDirPath(settings_), ec);
    auto scan = nginx::rescanNginxInstance(settings_);
    EXPECT_TRUE(scan) << scan.error().text();
    if (!scan || scan->sites.size() != 1) return {};
    EXPECT_TRUE(scan->sites[0].AcmeHTTPEligible) << scan->sites[0].Reason;
    return scan->sites[0].BindingID;
  }

  agent::testing::InTempDir cwd_;
  ProgramCopy program_;
  std::unique_ptr<MirvoDouble> server_;
  korvane::testing::NginxWrapper wrapper_;
  korvane::testing::NginxInstance nginx_;
  nginx::NginxSettings settings_;
  std::string original_;
};

// Stopped at each of these moments after the preparation's first
// configuration test began (in that test, in the one after the change was
// written, after the commit), the daemon ends its nginx run, puts back or
// finishes its change and leaves no lock.
TEST_F(PreparationStopTest, AStopAtAnyMomentLeavesNoLockAndNoNginxRun) {
  const std::string id = freshSite();
  ASSERT_FALSE(id.empty());
  server_->addPrepare(id);
  for (auto offset : {100ms, 1000ms, 2300ms, 3500ms, 4800ms}) {
    SCOPED_TRACE(std::to_string(offset.count()) + " ms after the first configuration test began");
    ASSERT_EQ(freshSite(), id);
    const size_t beats = server_->requests(korvane::testing::kHeartbeatPath).size();
    const int testsBefore = wrapper_.calls("test");

    // The process groups of the daemon's nginx runs, as they come.
    std::set<int> groups;
    std::atomic<bool> watching = true;
    std::thread watcher([&] {
      while (watching) {
        for (int pid : korvane::testing::processesWithArgument(nginx_.config()))
          if (int g = ::getpgid(pid); g > 0) groups.insert(g);
        std::this_thread::sleep_for(20ms);
      }
    });
    ChildProcess daemon = program_.daemon(fs::current_path().string());
    ASSERT_TRUE(daemon.started());
    const bool beat = waitUntil(
        [&] { return server_->requests(korvane::testing::kHeartbeatPath).size() > beats; }, 30s);
    const bool testing = waitUntil([&] { return wrapper_.calls("test") > testsBefore; }, 30s, 5ms);
    std::this_thread::sleep_for(offset);
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(15s);
    watching = false;
    watcher.join();
    ASSERT_TRUE(beat) << program_.output();
    EXPECT_EQ(status, 0) << program_.output();
    EXPECT_TRUE(testing) << "no preparation ran\n" << program_.output();

    EXPECT_FALSE(nginx::testing::pathExists(tx::lockDirPath(settings_))) << program_.output();
    EXPECT_THAT(korvane::testing::processesWithArgument(nginx_.config()), ::testing::IsEmpty());
    for (int g : groups)
      EXPECT_THAT(korvane::testing::liveProcessesInGroup(g), ::testing::IsEmpty())
          << "process group " << g;
    // Either as it was or prepared: an include of a snippet that is there.
    const std::string now = readAll(nginx_.config());
    if (now != original_) {
      EXPECT_THAT(now, ::testing::HasSubstr("include " + nginx::nginxManagedDir(settings_)));
      EXPECT_TRUE(fs::exists(nginx::nginxManagedDir(settings_) + "/sites"));
    }
  }
}

// --- A stop during a held certificate download --------------------------

class HeldDownloadTest : public nginx::testing::RecoveryFixture {
 protected:
  void SetUp() override {
    RecoveryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = startServer();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(pairWith(server_->url()));
    // A task the first heartbeat leaves to start-up recovery comes soon again.
    server_->setHeartbeatInterval(5);
    activation::PendingTask task;
    task.TaskId = 7;
    task.Domain = kDomain;
    task.BindingID = binding_.ID;
    task.ExpectedFingerprint = nginx::testing::fingerprintOf(newCert_);
    server_->addTask(task, {newCert_.certPem, newCert_.keyPem, ca_.certPem});
  }

  std::vector<activation::DeployResultRequest> failures() const {
    std::vector<activation::DeployResultRequest> out;
    for (const auto& r : server_->results())
      if (r.Status != "success") out.push_back(r);
    return out;
  }

  ProgramCopy program_;
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(HeldDownloadTest, AStopEndsTheDownloadAndLeavesTheTaskForTheNextStart) {
  server_->delay(korvane::testing::kDeployCertPath, 120s);
  {
    ChildProcess daemon = program_.daemon(fs::current_path().string());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(waitUntil(
        [&] { return !server_->requests(korvane::testing::kDeployCertPath).empty(); }, 30s))
        << program_.output();
    daemon.signal(SIGTERM);
    const auto status = daemon.wait(5s);
    EXPECT_EQ(status, 0) << "the stop waited for the download\n" << program_.output();
    // However long it took, what it left behind is the next start's.
    if (!status) daemon.wait(60s);
  }
  EXPECT_FALSE(fs::exists(agent::deployReceiptPath(server_->url(), "kid", 7)))
      << readAll(agent::deployReceiptPath(server_->url(), "kid", 7));

  // The next start deploys it, and nothing reported it failed meanwhile.
  ChildProcess daemon = program_.daemon(fs::current_path().string());
  ASSERT_TRUE(daemon.started());
  const bool reported = waitUntil([&] { return !server_->results().empty(); }, 60s);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(15s), 0) << program_.output();
  ASSERT_TRUE(reported) << program_.output();
  for (const auto& r : failures())
    ADD_FAILURE() << "task " << r.TaskId << " reported " << r.Status << "/" << r.ReasonCode << ": "
                  << r.ErrorMessage;
  EXPECT_EQ(server_->results().front().Status, "success");
}

// --- Queued results against a slow server -------------------------------

class SlowResultsTest : public ::testing::Test {
 protected:
  // Longer than the shortest interval, shorter than a send's own limit.
  static constexpr auto kAnswer = 7s;
  static constexpr int kQueued = 10;

  void SetUp() override {
    fs::create_directories(work() + "/config");
    server_ = startServer();
    ASSERT_TRUE(server_);
    std::ofstream(work() + "/config/conf.ini")
        << "approval_mode = auto\n[third.mirvo]\napi_url = " << server_->url()
        << "\nkey_id = kid\nkey_secret = ksecret\n";
    server_->setHeartbeatInterval(5);
    server_->delay(korvane::testing::kDeployResultPath,
                   std::chrono::duration_cast<std::chrono::milliseconds>(kAnswer), 1000);
    // Results of earlier tasks that the server still lists: each heartbeat
    // hands them to the task road again, which answers from the receipt.
    fs::create_directories(work() + "/" + agent::deployOutboxDir(server_->url(), "kid"));
    for (int id = 1; id <= kQueued; ++id) {
      activation::DeployResultRequest r{.TaskId = id, .Status = "failed", .ReasonCode = "unknown"};
      korvane::testing::writeAll(receipt(id), activation::compact(activation::toJson(r)));
      activation::PendingTask task;
      task.TaskId = id;
      task.Domain = "nowhere.test";
      task.ExpectedFingerprint = std::string(64, 'a');
      server_->addTask(task, {"crt", "key", ""});
    }
  }

  std::string work() const { return dir_.path() + "/work"; }
  std::string receipt(int id) const {
    return work() + "/" + agent::deployReceiptPath(server_->url(), "kid", id);
  }

  korvane::testing::TempDir dir_;
  ProgramCopy program_;
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(SlowResultsTest, TheFirstHeartbeatGoesWithinItsBoundAndNoResultIsSentTwiceAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  ChildProcess daemon = program_.daemon(work());
  ASSERT_TRUE(daemon.started());
  const bool beat = waitUntil(
      [&] { return firstArrival(*server_, korvane::testing::kHeartbeatPath).has_value(); },
      agent::kFirstPassWait + 10s);
  // A few more heartbeats while sends are still open.
  waitUntil([&] { return server_->requests(korvane::testing::kHeartbeatPath).size() >= 3; },
            30s);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(5s), 0) << program_.output();
  ASSERT_TRUE(beat) << program_.output();
  // The bound plus the program's own start.
  EXPECT_LT(*firstArrival(*server_, korvane::testing::kHeartbeatPath) - started,
            agent::kFirstPassWait + 2s)
      << program_.output();

  // Each result's sends, one after the other's answer.
  std::map<int64_t, std::vector<std::chrono::steady_clock::time_point>> sends;
  for (const auto& r : server_->requests(korvane::testing::kDeployResultPath)) {
    auto body = activation::Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    sends[body.value("taskId", int64_t{0})].push_back(r.at);
  }
  EXPECT_FALSE(sends.empty());
  for (auto& [id, at] : sends) {
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); ++i)
      EXPECT_GE(at[i] - at[i - 1], kAnswer - 100ms) << "task " << id << " sent again while open";
  }
  // What was not answered stays queued.
  std::set<int64_t> answered;
  for (const auto& r : server_->results()) answered.insert(r.TaskId);
  for (int id = 1; id <= kQueued; ++id) {
    if (!answered.contains(id)) {
      EXPECT_TRUE(fs::exists(receipt(id))) << "task " << id;
    }
  }
}

}  // namespace
}  // namespace korvane::cli
