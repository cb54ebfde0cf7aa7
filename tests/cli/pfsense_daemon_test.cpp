// pfSense tasks through the real daemon, the server double and the device
// double: the task road hands a device certificate's task to the pfSense
// road, which deploys it over the REST API and reports the read-back; and
// devices that never answer, which hold neither the first heartbeat nor a
// stop.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/child_process.h"
#include "pfsense/state.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/pfsense/pfsense_double.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using korvane::testing::makeLeaf;
using korvane::testing::MirvoDouble;
using korvane::testing::PfSenseDouble;
using korvane::testing::TestCert;
using testing::ChildProcess;

// Gives a test its own directory tree with a copy of the program that is already paired with the
// server double and knows one device, "gw". Pairing and adding the device run the real program
// with work/ as its working directory, the same one the daemon gets later, so the daemon starts
// from the configuration those two runs left behind.
class PfSenseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These directories have to exist before the copy, which fails without bin/, and before the
    // program runs, since its HOME, TMPDIR and working directory point into them.
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
    auto server = MirvoDouble::start();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    server_->setHeartbeatInterval(1);
    auto device = PfSenseDouble::start({tlsCert_.cert.get(), tlsCert_.key.get()});
    ASSERT_TRUE(device) << device.error().text();
    device_ = std::move(*device);
    // The names in these certificates decide the outcomes below: ref1 and ref2 list the exact
    // domains of their tasks, while "wild" lists "*.example" and no plain host name.
    device_->addCert({.refid = "ref1", .crt = makeLeaf({"www.example"}).certPem});
    device_->addCert({.refid = "ref2", .crt = makeLeaf({"mail.example"}).certPem});
    device_->addCert({.refid = "wild", .crt = makeLeaf({"*.example"}).certPem});

    // The server double has to know the code before "activate" presents it.
    server_->acceptCode("AB12", {"kid-1", "secret-1", 5});
    auto paired = run({"activate", "--url", server_->url(), "--code", "AB12"});
    ASSERT_EQ(paired.exitCode, 0) << paired.errorOutput;
    // The API key travels on standard input, through the second argument of run(), and so stays
    // out of the argument list.
    auto added = run({"pfsense", "add", "--name", "gw", "--url", device_->url(),
                      "--insecure-skip-verify"},
                     "test-api-key-0001\n");
    ASSERT_EQ(added.exitCode, 0) << added.errorOutput;
  }

  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
            "PATH=/usr/bin:/bin"};
  }
  // Runs the copied program to its end, with args placed after the program path and input on its
  // standard input. Standard error is kept apart so that a test can look at errorOutput alone. A
  // run that gives no result is recorded as a failure without ending the test, and the caller gets
  // a default RunResult.
  platform::RunResult run(std::vector<std::string> args, std::string input = "") {
    platform::RunOptions o;
    o.argv = {bin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = dir_.path() + "/work";
    o.mergeStderr = false;
    o.timeout = 60s;
    o.input = std::move(input);
    o.environment = environment();
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }

  // Queues a deployment of cert for one certificate of "gw". The binding comes from the program's
  // own function, and the expected fingerprint is computed from the very certificate the server
  // hands out. The id also serves as the certificate id, so tasks of one test need different ids.
  void addTask(int64_t id, const std::string& refid, const std::string& domain, const TestCert& cert) {
    activation::PendingTask t;
    t.TaskId = id;
    t.CertId = id;
    t.Domain = domain;
    t.BindingID = pfsense::pfsenseBindingID("gw", refid);
    t.ExpectedFingerprint = util::certificateFingerprint(cert.cert.get());
    server_->addTask(t, {cert.certPem, cert.keyPem, ""});
  }

  // Runs the daemon until n results arrived, then stops it.
  std::map<int64_t, activation::DeployResultRequest> runUntilResults(size_t n) {
    ChildProcess daemon({bin(), "daemon"}, environment(), dir_.path() + "/work", dir_.path() + "/daemon.out");
    EXPECT_TRUE(daemon.started());
    // Running into this deadline does not fail by itself; the loop just ends, and the size check
    // further down reports the shortfall together with the daemon's output. The server double
    // keeps its results across calls, so n counts those of earlier runs in the same test too.
    auto end = std::chrono::steady_clock::now() + 90s;
    while (server_->results().size() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    daemon.signal(SIGTERM);
    // The results are read after the daemon has exited, so none can arrive while they are being
    // copied.
    EXPECT_EQ(daemon.wait(60s), 0);
    std::map<int64_t, activation::DeployResultRequest> out;
    // A later result replaces an earlier one with the same task id. If task 1 reported twice and
    // task 2 not at all, the wait for two results would end, but the map would hold one entry and
    // the size check would fail.
    for (const auto& r : server_->results()) out[r.TaskId] = r;
    EXPECT_EQ(out.size(), n) << korvane::testing::readAll(dir_.path() + "/daemon.out");
    return out;
  }

  korvane::testing::TempDir dir_;
  // Issued for 127.0.0.1. Being declared before device_, it is destroyed after it and so outlives
  // the device double that was given its raw pointers.
  TestCert tlsCert_ = [] {
    korvane::testing::CertSpec want;
    want.ipAddresses = {"127.0.0.1"};
    return korvane::testing::makeCert(want);
  }();
  std::unique_ptr<MirvoDouble> server_;
  std::unique_ptr<PfSenseDouble> device_;
};

TEST_F(PfSenseDaemonTest, TwoTasksAreDeployedOneAfterTheOtherAndVerified) {
  TestCert www = makeLeaf({"www.example"}), mail = makeLeaf({"mail.example"});
  addTask(1, "ref1", "www.example", www);
  addTask(2, "ref2", "mail.example", mail);
  auto results = runUntilResults(2);
  for (auto [id, cert] : {std::pair{1, &www}, std::pair{2, &mail}}) {
    const auto& r = results[id];
    EXPECT_EQ(r.Status, "success") << r.ReasonCode << " " << r.ErrorMessage;
    EXPECT_EQ(r.Fingerprint, util::certificateFingerprint(cert->cert.get()));
  }
  // The result is the daemon's own account; these checks look at what the device really stores.
  EXPECT_EQ(device_->cert("ref1")->crt, www.certPem);
  EXPECT_EQ(device_->cert("ref2")->crt, mail.certPem);
  // The heartbeat reported the device and its certificates.
  auto beats = server_->requests(korvane::testing::kHeartbeatPath);
  ASSERT_FALSE(beats.empty());
  EXPECT_THAT(beats.back().body, HasSubstr("\"pfsense://gw\""));
  EXPECT_THAT(beats.back().body, HasSubstr(pfsense::pfsenseBindingID("gw", "ref1")));

  // The first deployment's read-back comes before the second one's update.
  std::vector<std::string> calls;
  // Reduces the device's request log to one ordered list that can be searched. An update with
  // "id": 0 in its body becomes "PATCH 0", and a read with the query "id=0" becomes "GET 0", since
  // substr(3) cuts off "id=". A query shorter than three characters would make substr throw.
  for (const auto& r : device_->requests())
    if (r.method == "PATCH") {
      calls.push_back("PATCH " + std::to_string(nlohmann::json::parse(r.body)["id"].get<int64_t>()));
    } else if (r.path == korvane::testing::kPfCertPath) {
      calls.push_back("GET " + r.query.substr(3));
    }
  // Either task may be deployed first, so the check starts from whichever update the device saw
  // first.
  auto first = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("PATCH"); });
  ASSERT_NE(first, calls.end());
  auto second = std::find_if(first + 1, calls.end(), [](auto& c) { return c.starts_with("PATCH"); });
  ASSERT_NE(second, calls.end());
  // Drops the six characters of "PATCH ", so "PATCH 0" gives "GET 0" for the same certificate.
  const std::string readBack = "GET " + first->substr(6);
  // The search covers just the calls between the two updates. A read made before the first update
  // does not count, and getting second back means that nothing was found.
  EXPECT_NE(std::find(first + 1, second, readBack), second) << ::testing::PrintToString(calls);
}

TEST_F(PfSenseDaemonTest, WildcardDomainAndRejectedKeyFail) {
  TestCert a = makeLeaf({"a.example"}), www = makeLeaf({"www.example"});
  addTask(3, "wild", "a.example", a);
  // As a host name a.example would match "*.example", yet the task is refused: the task's domain
  // itself has to be among the certificate's names.
  auto results = runUntilResults(1);
  EXPECT_EQ(results[3].ReasonCode, "binding_invalid");
  EXPECT_EQ(results[3].ErrorMessage, "任务域名不在该 pfSense 证书的域名中，请刷新主机页面后重新启用");

  // Changes the key on the device side alone; the program still holds the one given to "pfsense
  // add".
  device_->setAPIKey("rotated-key-0002");
  addTask(4, "ref1", "www.example", www);
  // Waits for two because the result of task 3 is still counted.
  results = runUntilResults(2);
  EXPECT_EQ(results[4].ReasonCode, "pfsense_auth_failed");
  EXPECT_EQ(results[4].ErrorMessage,
            "pfSense 拒绝了 API Key（无效或权限不足）（pfSense rejected the API key (invalid key or "
            "insufficient permissions)）");
}

TEST_F(PfSenseDaemonTest, LocalModeNeedsTheRefidApprovedOnTheHost) {
  ASSERT_EQ(run({"approval-mode", "local"}).exitCode, 0);
  TestCert www = makeLeaf({"www.example"});
  addTask(5, "ref1", "www.example", www);
  // No refid was approved for "gw" on this host, so the task has to end as a reported failure
  // instead of staying unanswered.
  auto results = runUntilResults(1);
  EXPECT_EQ(results[5].ReasonCode, "binding_invalid");
  EXPECT_THAT(results[5].ErrorMessage, HasSubstr("[third.pfsense.gw.targets]"));
  EXPECT_NE(device_->cert("ref1")->crt, www.certPem);
}

// Beside "gw", three devices that take connections and never answer.
class PfSenseHungDevicesDaemonTest : public PfSenseDaemonTest {
 protected:
  void SetUp() override {
    // Has to come first: it creates the directories and the conf.ini that is extended below.
    PfSenseDaemonTest::SetUp();
    // Append mode keeps the section of "gw". The stream is closed when SetUp returns, so the new
    // sections are on disk before a test starts the daemon.
    std::ofstream conf(dir_.path() + "/work/config/conf.ini", std::ios::app);
    for (size_t i = 0; i < hung_.size(); ++i) {
      ASSERT_TRUE(hung_[i].ok());
      conf << "[third.pfsense.hung" << i << "]\napi_url = https://" << hung_[i].address()
           << "\napi_key = test-api-key-0001\n";
    }
  }
  // True once each listener has accepted at least one connection; it says nothing about what was
  // sent over it.
  bool allAsked() const {
    return std::all_of(hung_.begin(), hung_.end(), [](const auto& d) { return d.accepted() > 0; });
  }
  // Hands over the running process, so the test itself has to signal it and wait for its end.
  ChildProcess startDaemon() {
    return ChildProcess({bin(), "daemon"}, environment(), dir_.path() + "/work",
                        dir_.path() + "/daemon.out");
  }
  std::string daemonOutput() const { return korvane::testing::readAll(dir_.path() + "/daemon.out"); }

  std::array<korvane::testing::SilentListener, 3> hung_;
};

TEST_F(PfSenseHungDevicesDaemonTest, TheFirstHeartbeatComesWithinTenSecondsWithTheLastKnownState) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  const bool beat = korvane::testing::waitUntil(
      [&] { return !server_->requests(korvane::testing::kHeartbeatPath).empty(); }, 10s, 20ms);
  ASSERT_TRUE(beat) << daemonOutput();
  // The hung devices had already been contacted by then, so the heartbeat did not come early
  // merely because nobody had asked them.
  EXPECT_TRUE(allAsked());
  // "gw" as "pfsense add" stored it.
  EXPECT_THAT(server_->requests(korvane::testing::kHeartbeatPath).front().body,
              HasSubstr("\"pfsense://gw\""));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << daemonOutput();
}

// None of the three listeners answers, so asking them in turn would leave the later ones without a
// connection until the earlier ones were given up. Waiting for all three also makes sure the
// signal arrives while the connections are pending.
TEST_F(PfSenseHungDevicesDaemonTest, AStopWhileTheDevicesAreAskedEndsTheDaemonWithinEightSeconds) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  // Asked side by side: all three are waited on at once.
  ASSERT_TRUE(korvane::testing::waitUntil([&] { return allAsked(); }, 20s, 20ms)) << daemonOutput();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << daemonOutput();
}

}  // namespace
}  // namespace korvane::cli
