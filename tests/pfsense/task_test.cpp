/*
 * Runs deployment tasks against a simulated device, from the claim to the result. claimPfSenseTask
 * resolves a task's binding from the stored state into a refusal, a target to run, or nothing;
 * agent::runTarget then fetches the certificate, writes it to the device and judges the copy read
 * back. The fetch is replaced by a function that returns served_, so no server is contacted. The
 * fixture scans the device once at the start, because a claim can only find certificates already
 * in the state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "agent/task_workers.h"
#include "device_fixture.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/state.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using ::testing::HasSubstr;
using korvane::testing::makeLeaf;
using korvane::testing::TestCert;
using testing::DeviceFixture;
using testing::InTempDir;

class PfSenseTask : public ::testing::Test, public InTempDir, public DeviceFixture {
 protected:
  // Discovery comes last: it needs the certificates and the section, and without its record no
  // task's BindingID could be matched.
  PfSenseTask() {
    device().addCert({.refid = "ref1", .crt = old_.certPem});
    device().addCert({.refid = "wild", .crt = wildcard_.certPem});
    configure("auto", "");
    RunPfSenseDiscovery();
  }
  // Rewrites the whole conf.ini. Text in targets lands after the gw section and has to start with
  // its own header. Tests call this without scanning again, so the stored inventory stays as it
  // was.
  void configure(const std::string& mode, const std::string& targets,
                 const std::string& key = "test-api-key-0001") {
    writeConf("approval_mode = " + mode + "\n[third.pfsense.gw]\napi_url = " + device().url() +
              "\napi_key = " + key + "\n" + targets);
  }
  // cert is the certificate the task is pinned to, not the one now on the device. Unless it
  // matches what the fetch returns, the task ends as certificate_invalid.
  activation::PendingTask task(const std::string& refid, const std::string& domain,
                               const TestCert& cert, int64_t id = 7) {
    activation::PendingTask t;
    t.TaskId = id;
    t.Domain = domain;
    t.BindingID = pfsenseBindingID("gw", refid);
    t.ExpectedFingerprint = util::certificateFingerprint(cert.cert.get());
    return t;
  }
  // The task's claim and road up to its outcome, which is neither reported
  // nor followed by a scan of the device; none when a stop ended it.
  static std::optional<activation::DeployResultRequest> outcome(const activation::PendingTask& t) {
    auto claim = claimPfSenseTask(t);
    if (auto* refusal = std::get_if<activation::DeployResultRequest>(&claim)) return *refusal;
    auto* target = std::get_if<std::shared_ptr<agent::DeployTarget>>(&claim);
    EXPECT_TRUE(target) << "no binding " << t.BindingID;
    if (!target) return activation::DeployResultRequest{};
    return agent::runTarget({"https://mirvo.test", "key", "secret"}, t, **target,
                            [](const activation::DeployResultRequest&) {});
  }
  activation::DeployResultRequest run(const activation::PendingTask& t) {
    auto r = outcome(t);
    EXPECT_TRUE(r) << "no outcome";
    return r.value_or(activation::DeployResultRequest{});
  }

  // old_ and fresh_ carry the same name, so domain checks treat them alike and only the
  // fingerprint tells which one is on the device.
  TestCert old_ = makeLeaf({"www.example"});
  TestCert fresh_ = makeLeaf({"www.example"});
  TestCert wildcard_ = makeLeaf({"*.example"});
  decltype(newPfSenseClient.override({})) trustCA_ = trustingClients();
  decltype(agent::fetchDeployCertificateFunc.override({})) fetch_ =
      agent::fetchDeployCertificateFunc.override(
          [this](const activation::Credentials&, int64_t)
              -> Result<activation::DeployCertificate> {
            ++fetches_;
            return activation::DeployCertificate{served_.certPem, served_.keyPem, ""};
          });
  TestCert& served_ = fresh_;
  std::atomic<int> fetches_{0};
};

TEST_F(PfSenseTask, SuccessReportsTheFingerprintReadBack) {
  auto r = run(task("ref1", "WWW.Example.", fresh_));
  ASSERT_EQ(r.Status, "success") << r.ReasonCode << " " << r.ErrorMessage;
  EXPECT_EQ(r.Fingerprint, util::certificateFingerprint(fresh_.cert.get()));
  EXPECT_GT(r.VerifiedAt, 0);
  EXPECT_EQ(device().cert("ref1")->crt, fresh_.certPem);
}

TEST_F(PfSenseTask, RefusalsAreBindingInvalid) {
  struct Case {
    std::string mode, targets, refid, domain, message;
  };
  const std::string notApproved =
      "该 pfSense 证书未在本机授权（本地审批模式需在 [third.pfsense.gw.targets] 中列出它的 refid）";
  const std::string notNamed = "任务域名不在该 pfSense 证书的域名中，请刷新主机页面后重新启用";
  // The first two cases fail the local approval: no target at all, then a target naming another
  // refid. The third shows that names are compared literally: the certificate holds *.example,
  // which as a wildcard would cover a.example, but the task is refused.
  const std::vector<Case> cases = {
      {"local", "", "ref1", "www.example", notApproved},
      {"local", "[third.pfsense.gw.targets]\nwww.example = wild\n", "ref1", "www.example",
       notApproved},
      {"auto", "", "wild", "a.example", notNamed},
      {"auto", "", "ref1", "other.example", notNamed},
  };
  for (const auto& c : cases) {
    configure(c.mode, c.targets);
    auto r = run(task(c.refid, c.domain, fresh_));
    EXPECT_EQ(r.Status, "failed") << c.mode << " " << c.domain;
    EXPECT_EQ(r.ReasonCode, "binding_invalid");
    EXPECT_EQ(r.ErrorMessage, c.message);
  }
  // Refused tasks must end before the fetch, so the private key is not requested for them.
  EXPECT_EQ(fetches_, 0);
  configure("local", "[third.pfsense.gw.targets]\nwww.example = ref1\n");
  EXPECT_EQ(run(task("ref1", "www.example", fresh_)).Status, "success");

  // The state still lists ref1, so the binding is found. What is missing is the connection, which
  // gives a refusal with its own message instead of no claim.
  writeConf("approval_mode = auto\n");
  auto gone = run(task("ref1", "www.example", fresh_));
  EXPECT_EQ(gone.ReasonCode, "binding_invalid");
  EXPECT_EQ(gone.ErrorMessage, "pfSense 连接配置不存在或无效，请在 Agent 主机上重新运行 pfsense add");
}

TEST_F(PfSenseTask, RejectedKeyGivesTheTextWithItsHint) {
  // The key changes only after the constructor's scan. The claim still succeeds on the stored
  // record, and the rejection comes from the device during the run.
  configure("auto", "", "revoked-key-0000");
  testing::CapturedLog log;
  auto r = run(task("ref1", "www.example", fresh_));
  EXPECT_EQ(r.ReasonCode, "pfsense_auth_failed");
  EXPECT_EQ(r.ErrorMessage,
            "pfSense 拒绝了 API Key（无效或权限不足）（pfSense rejected the API key (invalid key or "
            "insufficient permissions)）");
  EXPECT_THAT(log.text(), HasSubstr("[pfsense] gw/ref1 task=7 failed: pfsense_auth_failed"));
}

TEST_F(PfSenseTask, FetchAndCertificateFailures) {
  auto mismatch = task("ref1", "www.example", old_);  // pinned to another certificate
  auto r = run(mismatch);
  EXPECT_EQ(r.ReasonCode, "certificate_invalid");
  // The pin is checked before the device is written, so the old certificate is still there.
  EXPECT_EQ(device().cert("ref1")->crt, old_.certPem);

  auto noFetch = agent::fetchDeployCertificateFunc.override(
      [](const activation::Credentials&, int64_t)
          -> Result<activation::DeployCertificate> { return fail("server said no"); });
  auto f = run(task("ref1", "www.example", fresh_));
  EXPECT_EQ(f.ReasonCode, "fetch_failed");
  EXPECT_EQ(f.ErrorMessage, "fetch: server said no");
}

TEST_F(PfSenseTask, ChainIsAppendedToTheCertificate) {
  auto ca = korvane::testing::makeCA();
  TestCert leaf = makeLeaf({"www.example"}, &ca);
  auto withChain = agent::fetchDeployCertificateFunc.override(
      [&](const activation::Credentials&, int64_t)
          -> Result<activation::DeployCertificate> {
        // The two extra newlines must be dropped and the chain put right behind the leaf: the
        // device is expected to hold exactly leaf.certPem followed by ca.certPem. The task's
        // fingerprint covers the leaf alone.
        return activation::DeployCertificate{leaf.certPem + "\n\n", leaf.keyPem, ca.certPem};
      });
  auto r = run(task("ref1", "www.example", leaf));
  EXPECT_EQ(r.Status, "success") << r.ErrorMessage;
  EXPECT_EQ(device().cert("ref1")->crt, leaf.certPem + ca.certPem);
}

TEST_F(PfSenseTask, ReadBackOfAnotherCertificateFailsAsMismatch) {
  // The device takes the write but then answers reads with the old certificate. An accepted write
  // is not enough for success; the copy read back decides.
  device().readBackAfterUpdate(old_.certPem);
  auto r = run(task("ref1", "www.example", fresh_));
  EXPECT_EQ(r.ReasonCode, "pfsense_verify_mismatch");
  EXPECT_EQ(r.ErrorMessage,
            "写入后从 pfSense 读回的证书与本次部署的证书不一致（The certificate read back from "
            "pfSense differs from the one deployed）");
}

TEST_F(PfSenseTask, TwoTasksRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  auto slow = deployPfSense.override(
      [&](const Context&, const PfSenseSection&, const DeployRequest& req) -> Result<Deployed> {
        most = std::max(most.load(), ++inside);
        // Long enough for the second thread to get here during the sleep if nothing held it back;
        // most would then reach 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --inside;
        Deployed d;
        d.readBack.Crt = req.crt;
        return d;
      });
  activation::DeployResultRequest a, b;
  std::thread first([&] { a = run(task("ref1", "www.example", fresh_, 1)); });
  std::thread second([&] { b = run(task("ref1", "www.example", fresh_, 2)); });
  first.join();
  second.join();
  EXPECT_EQ(a.Status, "success");
  EXPECT_EQ(b.Status, "success");
  EXPECT_EQ(most, 1);
}

TEST_F(PfSenseTask, HandlesOnlyTasksNamingADeviceCertificateAndReportsThem) {
  std::vector<activation::DeployResultRequest> sent;
  auto report = agent::reportDeployResultFunc.override(
      [&](const activation::Credentials&,
          const activation::DeployResultRequest& r) -> Status {
        sent.push_back(r);
        return {};
      });
  auto other = task("ref1", "www.example", fresh_);
  other.BindingID = "not-a-pfsense-binding";
  // runClaim is used here rather than outcome(), since reporting and the scan after a success are
  // part of what is checked. It returns false when the claim found no binding.
  auto handle = [](const activation::PendingTask& t) {
    return agent::runClaim({"https://mirvo.test", "key", "secret"}, t, claimPfSenseTask(t));
  };
  EXPECT_FALSE(handle(other));
  other.BindingID.clear();
  EXPECT_FALSE(handle(other));
  EXPECT_TRUE(handle(task("ref1", "www.example", fresh_)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Status, "success");
  // The device was scanned again: the stored inventory shows the new certificate.
  auto state = readPfSenseState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("gw").Inv.Certs[0].Fingerprint, util::certificateFingerprint(fresh_.cert.get()));
}

TEST_F(PfSenseTask, AStopOfTheWorkersEndsADeploymentThatWaitsOnTheDevice) {
  // The device holds its answer to the certificate read for half a minute.
  device().script("GET", korvane::testing::kPfCertPath,
                  korvane::testing::PfScript{.delay = std::chrono::seconds(30)}, 3);
  auto t = task("ref1", "www.example", fresh_);
  ASSERT_TRUE(findPfSenseBinding(t.BindingID));
  testing::CapturedLog log;
  // Two levels: the outer optional is set once the worker's function has run through, the inner
  // one is empty when the stop left the task without an outcome.
  std::optional<std::optional<activation::DeployResultRequest>> ended;
  agent::TaskWorkers workers;
  ASSERT_TRUE(workers.start(t.TaskId, [&] { ended = outcome(t); }));
  auto asked = [&] {
    for (const auto& r : device().requests())
      if (r.path == korvane::testing::kPfCertPath) return true;
    return false;
  };
  // Waits at most 400 times 25 ms, about 10 seconds. A stop sent before the device was asked would
  // not exercise the wait for its answer.
  for (int i = 0; i < 400 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(asked());
  const auto stopped = std::chrono::steady_clock::now();
  workers.stop();
  workers.waitAll();
  // 10 seconds is well below the 30 the device would take, so a pass means the stop cut the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  // No outcome: the server hands the task out again.
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  EXPECT_THAT(log.text(), HasSubstr("task=7 stopped before the device answered"));
  EXPECT_EQ(device().cert("ref1")->crt, old_.certPem);
}

TEST_F(PfSenseTask, AStopOfTheWorkersEndsTheScanAfterASuccessAndTheRecordStays) {
  auto t = task("ref1", "www.example", fresh_);
  auto claim = claimPfSenseTask(t);
  auto* target = std::get_if<std::shared_ptr<agent::DeployTarget>>(&claim);
  ASSERT_TRUE(target);
  const std::string scannedAt = readPfSenseState()->at("gw").ScannedAt;
  // The device holds its certificate list for half a minute.
  device().script("GET", korvane::testing::kPfCertsPath,
                  korvane::testing::PfScript{.delay = std::chrono::seconds(30)}, 3);
  // Counts requests, since the constructor's scan has already read the list; only an increase over
  // before shows that the new scan has reached the device.
  auto lists = [&] {
    size_t n = 0;
    for (const auto& r : device().requests()) n += r.path == korvane::testing::kPfCertsPath;
    return n;
  };
  const size_t before = lists();
  std::atomic<bool> ended{false};
  agent::TaskWorkers workers;
  // afterSuccess is called directly, with no deployment before it, so the scan that follows a
  // success is what the stop interrupts.
  ASSERT_TRUE(workers.start(t.TaskId, [&] {
    (*target)->afterSuccess();
    ended = true;
  }));
  ASSERT_TRUE(korvane::testing::waitUntil([&] { return lists() > before; }, std::chrono::seconds(10)));
  const auto stopped = std::chrono::steady_clock::now();
  workers.stop();
  workers.waitAll();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_TRUE(ended);
  EXPECT_EQ(readPfSenseState()->at("gw").ScannedAt, scannedAt);
}

TEST_F(PfSenseTask, DeviceTextInLogLinesCannotForgeLines) {
  device().addCert({.refid = "ref2\n[pfsense] gw/ref1: forged\x1b[2J", .crt = old_.certPem});
  RunPfSenseDiscovery();
  device().failStatus("PATCH", korvane::testing::kPfCertPath, 400);
  testing::CapturedLog log;
  auto r = run(task("ref2\n[pfsense] gw/ref1: forged\x1b[2J", "www.example", fresh_));
  EXPECT_EQ(r.ReasonCode, "pfsense_apply_failed");
  // The line break has to appear as a backslash and an n, and the escape byte as the four
  // characters \x1b, so the device's text stays on one log line.
  EXPECT_THAT(log.text(), HasSubstr("[pfsense] gw/ref2\\n[pfsense] gw/ref1: forged\\x1b[2J task=7 failed"));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("\n[pfsense] gw/ref1: forged")));
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("\x1b")));
}

TEST_F(PfSenseTask, AnSSHDeviceWithoutItsKeyFileFailsOnTheKey) {
  // An unpadded base64 SHA-256 digest has 43 characters (256 bits at 6 per character), so the pin
  // has the right form and the run gets as far as the key file.
  const std::string pin = "SHA256:" + std::string(43, 'Q');
  writeConf("approval_mode = auto\n[third.pfsense.gw]\ntransport = ssh\nssh_address = 127.0.0.1\n"
            "ssh_user = admin\nssh_key = /k\nssh_host_key = " + pin + "\n");
  auto r = run(task("ref1", "www.example", fresh_));
  EXPECT_EQ(r.ReasonCode, "pfsense_auth_failed");
  EXPECT_EQ(r.ErrorMessage, "SSH private key file not found: /k (run pfsense ssh-keygen first)");
  RunPfSenseDiscovery();
  EXPECT_THAT(readPfSenseState()->at("gw").Error, HasSubstr("pfSense connection failed"));
}

}  // namespace
}  // namespace korvane::pfsense
