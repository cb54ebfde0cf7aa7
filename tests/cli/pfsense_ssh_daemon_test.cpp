// A pfSense task over SSH through the real daemon: the server double hands
// out the task, the daemon deploys it to the stand-in device behind sshd,
// and haproxy serves the new certificate; a device whose command never ends
// holds neither the first heartbeat nor a stop.
#include <signal.h>

#include <chrono>
#include <filesystem>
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
#include "support/pfsense/ssh_rig.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/token.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::makeLeaf;
using korvane::testing::MirvoDouble;
using korvane::testing::shellOutput;
using korvane::testing::SSHRig;
using korvane::testing::TestCert;
using testing::ChildProcess;

// Builds a whole chain for each test: a device behind sshd whose haproxy frontend uses ref1, and a
// copied program that is paired with the server double and has "gw" added with its own key and a
// pinned host key.
class PfSenseSSHDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.sshdLog();
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, bin());
    // Chosen before the configuration is written, because the frontend has to name the port that
    // served() connects to later.
    port_ = korvane::testing::freeLoopbackPort();
    nlohmann::json fe = {{"name", "fe1"}, {"status", "active"}, {"ssloffloadcert", "ref1"},
                         {"listen", {{{"addr", "0.0.0.0"}, {"port", std::to_string(port_)}, {"ssl", "yes"}}}}};
    // The number of braces matters here. A list made up of pairs that start with a string becomes
    // a JSON object, so {{"time", "1"}} gives {"time": "1"}; one more pair of braces around such
    // an object makes an array with one element, as for "cert" and "listen".
    nlohmann::json config = {
        {"revision", {{"time", "1"}}},
        {"cert", {{{"refid", "ref1"}, {"descr", "site"}, {"type", "server"},
                   {"crt", util::base64Encode(old_.certPem)}, {"prv", util::base64Encode(old_.keyPem)}}}},
        {"installedpackages", {{"haproxy", {{"enable", "yes"}, {"ha_backends", {{"item", {fe}}}}}}}}};
    rig_.writeFile("conf/config.json", config.dump());

    auto server = MirvoDouble::start();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    server_->setHeartbeatInterval(1);
    server_->acceptCode("AB12", {"kid-1", "secret-1", 5});
    ASSERT_EQ(run({"activate", "--url", server_->url(), "--code", "AB12"}).exitCode, 0);
    auto keygen = run({"pfsense", "ssh-keygen", "--name", "gw"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.errorOutput;
    // Passes on just the public key line: rfind locates the last "ssh-ed25519 " and drops the text
    // printed before it. If the marker were absent, substr would throw.
    rig_.authorize(keygen.output.substr(keygen.output.rfind("ssh-ed25519 ")));
    auto added = run({"pfsense", "add", "--name", "gw", "--ssh", "root@" + rig_.address(),
                      "--host-key", rig_.hostKeyPin()});
    ASSERT_EQ(added.exitCode, 0) << added.output << added.errorOutput;
  }

  std::string bin() const { return dir_.path() + "/bin/korvane"; }
  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp", "NO_COLOR=1",
            "PATH=/usr/bin:/bin"};
  }
  // Runs one command to its end without any input; a run that gives no result is recorded as a
  // failure and returns a default RunResult.
  platform::RunResult run(std::vector<std::string> args) {
    platform::RunOptions o;
    o.argv = {bin()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.workingDir = dir_.path() + "/work";
    o.mergeStderr = false;
    o.timeout = 60s;
    o.environment = environment();
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }
  // Asks the frontend for its certificate and returns the SHA-256 fingerprint in the form the
  // tasks use. The echo ends the client's input so that it does not wait for more, and timeout
  // bounds a connection that hangs.
  std::string served() const {
    std::string out = shellOutput("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(port_) +
                                  " -servername www.example 2>/dev/null | openssl x509 -noout "
                                  "-fingerprint -sha256 2>/dev/null");
    std::string hex;
    // Keeps the hex digits after the equals sign in lower case, so "Fingerprint=AB:0C" gives
    // "ab0c". Without an equals sign, as after a failed connection, the range is empty and so is
    // the result, which then matches no fingerprint.
    for (char c : out.substr(out.find('=') == std::string::npos ? out.size() : out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
  }

  // A deployment task of a new www.example certificate for the device's
  // "ref1", queued on the server.
  activation::PendingTask queueTask(int64_t id) {
    TestCert next = makeLeaf({"www.example"});
    activation::PendingTask t;
    t.TaskId = id;
    t.CertId = id;
    t.Domain = "www.example";
    t.BindingID = pfsense::pfsenseBindingID("gw", "ref1");
    // Taken from the certificate that is queued, so the returned task tells a test what the device
    // should end up serving.
    t.ExpectedFingerprint = util::certificateFingerprint(next.cert.get());
    server_->addTask(t, {next.certPem, next.keyPem, ""});
    return t;
  }
  ChildProcess startDaemon() {
    return ChildProcess({bin(), "daemon"}, environment(), dir_.path() + "/work",
                        dir_.path() + "/daemon.out");
  }

  SSHRig rig_;
  korvane::testing::TempDir dir_;
  // Has the same domain as the certificates queued later but is a different certificate, so a
  // matching fingerprint in served() shows that the deployment took effect.
  TestCert old_ = makeLeaf({"www.example"});
  int port_ = 0;
  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(PfSenseSSHDaemonTest, ATaskIsDeployedOverSSHAndServed) {
  const auto t = queueTask(1);

  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  auto end = std::chrono::steady_clock::now() + 90s;
  while (server_->results().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(60s), 0);
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(server_->results().size(), 1u) << korvane::testing::readAll(dir_.path() + "/daemon.out");
  const auto r = server_->results()[0];
  EXPECT_EQ(r.Status, "success") << r.ReasonCode << " " << r.ErrorMessage;
  EXPECT_EQ(r.Fingerprint, t.ExpectedFingerprint);
  // Checked after the daemon has exited: the new certificate has to be live in haproxy itself, not
  // just reported.
  EXPECT_EQ(served(), t.ExpectedFingerprint);
}

// The replaced device command first saves its input to a file, because the input is needed twice:
// by grep to pick the branch and then by the real device command. The marker file is made on the
// hanging branch alone and carries the shell's process id, so each hanging run leaves one of its
// own.
TEST_F(PfSenseSSHDaemonTest, AStopReachesATaskThatWaitsOnTheDevice) {
  // Inventories are answered; a deployment hangs, in a loop that ends once
  // the channel is gone.
  rig_.setCommand("in=$(mktemp); cat >\"$in\"; "
                  "if grep -q eyJ2IjoxLCJhY3Rpb24iOiJpbnZlbnRvcnkifQ \"$in\"; then " +
                  SSHRig::deviceCommand() + " <\"$in\"; rm -f \"$in\"; exit; fi; rm -f \"$in\"; "
                  "touch \"$BRISVAL_RIG_ROOT/asked-$$\"; while sleep 0.2; do echo . >&2; done");
  const auto t = queueTask(2);

  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  // The task waits on the device.
  auto asked = [&] {
    size_t n = 0;
    // Each comparison adds 1 or 0, so n ends up as the number of marker files.
    for (const auto& e : fs::directory_iterator(rig_.root()))
      n += e.path().filename().string().starts_with("asked-");
    return n;
  };
  auto end = std::chrono::steady_clock::now() + 60s;
  while (asked() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  // Exactly one marker: the deployment was started and was not started a second time while it
  // hung.
  ASSERT_EQ(asked(), 1u) << korvane::testing::readAll(dir_.path() + "/daemon.out");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0) << korvane::testing::readAll(dir_.path() + "/daemon.out");
  // Stopped, not failed: the server hands the task out again.
  EXPECT_TRUE(server_->results().empty());
  EXPECT_THAT(korvane::testing::readAll(dir_.path() + "/daemon.out"),
              ::testing::HasSubstr("task=2 stopped before the device answered"));
}

// The device takes the command and never ends it (until the channel is gone).
class PfSenseSSHHungDaemonTest : public PfSenseSSHDaemonTest {
 protected:
  void SetUp() override {
    // Has to run before the command is replaced, because "pfsense add" needs a device that
    // answers.
    PfSenseSSHDaemonTest::SetUp();
    rig_.setCommand("cat >/dev/null; touch \"$BRISVAL_RIG_ROOT/asked-$$\"; "
                    "while sleep 0.2; do echo . >&2; done");
  }
  // One marker is enough here, since every command sent to this device hangs, inventories
  // included.
  bool asked() const {
    for (const auto& e : fs::directory_iterator(rig_.root()))
      if (e.path().filename().string().starts_with("asked-")) return true;
    return false;
  }
  std::string daemonOutput() const { return korvane::testing::readAll(dir_.path() + "/daemon.out"); }
};

TEST_F(PfSenseSSHHungDaemonTest, TheFirstHeartbeatComesWithinTenSeconds) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  const bool beat = korvane::testing::waitUntil(
      [&] { return !server_->requests(korvane::testing::kHeartbeatPath).empty(); }, 10s, 20ms);
  EXPECT_TRUE(beat) << daemonOutput();
  // The marker shows that the device was running its command, so the heartbeat went out without
  // waiting for that command to end.
  EXPECT_TRUE(asked());
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << daemonOutput();
}

TEST_F(PfSenseSSHHungDaemonTest, AStopWhileTheDeviceRunsTheCommandEndsTheDaemonWithinEightSeconds) {
  ChildProcess daemon = startDaemon();
  ASSERT_TRUE(daemon.started());
  // Without this wait the signal could arrive before the daemon had reached the device, and the
  // test would pass without covering a stop during a running command.
  ASSERT_TRUE(korvane::testing::waitUntil([&] { return asked(); }, 20s, 20ms)) << daemonOutput();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(8s), 0) << daemonOutput();
}

}  // namespace
}  // namespace korvane::cli
