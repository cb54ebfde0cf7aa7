// nginx-plan and nginx-approve through the command tree, then the task that
// applies the plan and the rollback that undoes it, against a running
// private nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "agent/ops/nginx.h"
#include "agent/result_queue.h"
#include "agent/task_road.h"
#include "cli/cli_fixture.h"
#include "nginx/managed/binding_resolve.h"
#include "nginx/discovery/block_facts.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/site_scan.h"
#include "nginx/plan/plan.h"
#include "support/cert_factory.h"
#include "support/fault_env.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using korvane::testing::FaultEnv;
using korvane::testing::FaultOp;
using korvane::testing::modeOf;
using korvane::testing::NginxInstance;
using testing::readText;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The expected refusal when --accept is missing, shared by both tests.
constexpr const char* kNoAccept = "先阅读 nginx-plan 的差异，再传 --accept 明确授权";
constexpr const char* kApproved =
    "计划已在本机授权。启动 daemon 后可在网站选择此绑定并申请证书；失败自动恢复原 HTTP 配置。\n";

// Follows a plain HTTP site from the scan through plan and approval. scanPlainSite() yields the
// binding ID that the later commands take, storedPlan() reads back what nginx-plan saved, and
// bindings() shows the registry after each step. The order is fixed: a plan needs the scanned ID,
// and an approval needs the ID of a stored plan. certDir_ is where the planned certificate and key
// will go.
class NginxPlanCliTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    certDir_ = path("certs/a");
  }

  // verifyAddress(1) is the instance's second port. The sites in these tests listen on the first
  // one, which leaves the second free for the HTTPS listener that the plan adds.
  std::vector<std::string> scanArgs() const {
    return {"nginx-scan", "--nginx-binary", nginx_.binary(), "--nginx-config", nginx_.config(),
            "--nginx-prefix", nginx_.prefix(), "--verify-address", nginx_.verifyAddress(1)};
  }
  // Scans through the command and returns the plain site's binding id.
  std::string scanPlainSite() {
    // The checks here don't stop the test, because a function that returns a value can't use
    // ASSERT. On a failed scan or unreadable output the result is an empty string, which the
    // caller rejects.
    auto run = execute(scanArgs());
    EXPECT_TRUE(run.status) << run.status.error().text();
    // With false as the last argument, parse returns a discarded value on bad input instead of
    // throwing; is_array() is then false and the output is shown.
    auto sites = ordered_json::parse(run.out, nullptr, false);
    EXPECT_TRUE(sites.is_array() && sites.size() == 1u) << run.out;
    return sites.is_array() && !sites.empty() ? sites[0].value("bindingId", "") : "";
  }
  Result<nginx::NginxPlan> storedPlan(const std::string& id) const {
    return nginx::decodeNginxPlan(ordered_json::parse(readText(nginx::nginxPlanPath(id))));
  }
  std::map<std::string, nginx::NginxBinding> bindings() const {
    auto r = nginx::loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Bindings : std::map<std::string, nginx::NginxBinding>{};
  }

  NginxInstance nginx_;
  std::string certDir_;
  // The private instance cannot take port 80, so its high HTTP port counts
  // as the standard one here; everything else of the scan is nginx's own.
  decltype(nginx::discoverNginxFunc.override({})) discover_ = nginx::discoverNginxFunc.override(
      [](const nginx::NginxSettings& s) -> Result<std::vector<nginx::NginxSite>> {
        // Calls the real function directly rather than through discoverNginxFunc, which would lead
        // back into this override. An error is handed on as it is.
        auto sites = nginx::DiscoverNginx(s);
        if (sites)
          for (auto& site : *sites)
            if (site.Reason == nginx::kReasonCustomListen) site.Reason.clear();
        return sites;
      });
};

// The task road with the nginx binding resolution installed, the server's
// certificate fetch answered locally and the reports kept.
struct TaskRoad {
  // Members are initialised in the order they are declared: the leaf is signed with ca, and the
  // fingerprint is taken from the leaf. Moving one of them up would read a member that does not
  // exist yet.
  korvane::testing::TestCert ca = korvane::testing::makeCA();
  korvane::testing::TestCert leaf = korvane::testing::makeLeaf({"a.test"}, &ca);
  std::string fingerprint = util::certificateFingerprint(leaf.cert.get());
  std::vector<activation::DeployResultRequest> sent;

  decltype(agent::nginxOps().resolveTaskNginxBindingFunc.override({})) resolve =
      agent::nginxOps().resolveTaskNginxBindingFunc.override(nginx::resolveTaskBinding);
  // This override and the report one capture this, so the object has to stay where it was created;
  // a copy's handlers would go on using the first object.
  decltype(agent::fetchDeployCertificateFunc.override({})) fetch =
      agent::fetchDeployCertificateFunc.override(
          [this](const activation::Credentials&, int64_t) -> Result<activation::DeployCertificate> {
            return activation::DeployCertificate{leaf.certPem, leaf.keyPem, ca.certPem};
          });
  decltype(agent::reportDeployResultFunc.override({})) report =
      agent::reportDeployResultFunc.override(
          [this](const activation::Credentials&,
                 const activation::DeployResultRequest& r) -> Status {
            sent.push_back(r);
            return {};
          });

  void run(const std::string& bindingId) {
    // The task expects the fingerprint of the very leaf that the fetch override returns, so the
    // two agree. The report has to be in sent when the call returns, since the test reads it
    // straight afterwards.
    activation::PendingTask t;
    t.TaskId = 7;
    t.Domain = "a.test";
    t.BindingID = bindingId;
    t.ExpectedFingerprint = fingerprint;
    agent::HandleDeployTask({"http://127.0.0.1:9/", "kid", "secret"}, t);
  }
};

TEST_F(NginxPlanCliTest, PlanApproveDeployAndRollBack) {
  ASSERT_TRUE(nginx_.start(
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name a.test;\n  return 200 plain;\n}\n"));
  const std::string id = scanPlainSite();
  ASSERT_FALSE(id.empty());
  // The reference for three later checks: planning and approving must leave the file as it is, and
  // the rollback must bring back exactly this text.
  const std::string before = readText(nginx_.config());

  // The preview prints the change and the command that approves it.
  auto planned = execute({"nginx-plan", "--binding-id", id, "--cert-dir", certDir_});
  ASSERT_TRUE(planned.status) << planned.status.error().text();
  auto files = fs::directory_iterator(path("config/nginx-plans"));
  // The first entry of the directory is the plan just made, the only one in this test. Its file
  // name without the extension is the plan ID that nginx-approve takes.
  const std::string planId = fs::path(files->path()).stem().string();
  auto plan = storedPlan(planId);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(planned.out, nginx::Diff(*plan) + "\n\n计划 ID: " + planId +
                             "\n仅添加 HTTPS，原 HTTP 路由保持可用。确认上述差异后在本机运行：\n"
                             "korvane nginx-approve --plan " + planId + " --accept\n");
  // This port was given only to the scan, as part of --verify-address, so the plan must have taken
  // its HTTPS port from there.
  EXPECT_THAT(planned.out,
              HasSubstr("+    listen " + std::to_string(nginx_.port(1)) + " ssl;\n"));
  EXPECT_EQ(readText(nginx_.config()), before);
  EXPECT_THAT(bindings(), IsEmpty());

  // Without --accept not even the plan file is read.
  {
    FaultEnv env;
    platform::ScopedEnv scoped(env);
    // Makes reads of paths containing "nginx-plans" fail with EIO, so an attempt to read the plan
    // is counted.
    env.arm(FaultOp::ReadFile, {.error = EIO, .pathContains = "nginx-plans"});
    auto refused = execute({"nginx-approve", "--plan", planId});
    ASSERT_FALSE(refused.status);
    EXPECT_EQ(refused.status.error().text(), kNoAccept);
    EXPECT_EQ(env.failures(FaultOp::ReadFile), 0);
    // The counter check for the zero above: with --accept the same command does run into the
    // fault, which proves that it was armed for the right path. The block ends before the real
    // approval, which has to read the plan.
    auto probe = execute({"nginx-approve", "--plan", planId, "--accept"});
    EXPECT_FALSE(probe.status);
    EXPECT_EQ(env.failures(FaultOp::ReadFile), 1);
  }
  EXPECT_THAT(bindings(), IsEmpty());

  auto approved = execute({"nginx-approve", "--plan", planId, "--accept"});
  ASSERT_TRUE(approved.status) << approved.status.error().text();
  EXPECT_EQ(approved.out, kApproved);
  ASSERT_EQ(bindings().count(id), 1u);
  // Approval only registers the binding, under the scanned ID. It stays in "http" mode and the
  // configuration is untouched until a task arrives.
  EXPECT_EQ(bindings().at(id).Mode, "http");
  EXPECT_EQ(readText(nginx_.config()), before);

  // The first task writes configuration, certificate and key in one change.
  TaskRoad road;
  road.run(id);
  ASSERT_EQ(road.sent.size(), 1u);
  EXPECT_EQ(road.sent[0].Status, "success") << road.sent[0].ErrorMessage;
  EXPECT_EQ(road.sent[0].Fingerprint, road.fingerprint);
  // The configuration must match the approved plan exactly, so what the operator saw in the diff
  // is what gets written.
  EXPECT_EQ(readText(nginx_.config()), plan->After);
  EXPECT_EQ(readText(plan->KeyPath), road.leaf.keyPem);
  EXPECT_EQ(modeOf(plan->KeyPath), 0600u);
  // Only the start is compared, because the fetched certificate comes with its CA certificate,
  // which may follow the leaf in the file.
  EXPECT_THAT(readText(plan->CertPath), ::testing::StartsWith(road.leaf.certPem));
  auto served = tx::verifyServedCertificate(nginx_.verifyAddress(1), "a.test", road.fingerprint);
  EXPECT_TRUE(served) << served.error().text();
  // Once applied, the plan is dropped from the binding and the mode changes, so the change to the
  // configuration isn't due a second time.
  EXPECT_EQ(bindings().at(id).Mode, "https");
  EXPECT_FALSE(bindings().at(id).Plan);

  // Rolling that deployment back restores the HTTP site and forgets the binding.
  auto listed = execute({"nginx-backups", "--domain", "a.test"});
  ASSERT_TRUE(listed.status) << listed.status.error().text();
  auto backups = ordered_json::parse(listed.out, nullptr, false);
  // One deployment has run, so exactly one backup is expected; its ID is what the rollback needs.
  ASSERT_TRUE(backups.is_array() && backups.size() == 1u) << listed.out;
  const std::string backup = backups[0].value("id", "");
  auto rolled = execute({"nginx-rollback", "--domain", "a.test", "--backup", backup, "--accept"});
  ASSERT_TRUE(rolled.status) << rolled.status.error().text();
  EXPECT_EQ(readText(nginx_.config()), before);
  // Neither file existed before the deployment, so going back means removing them, not restoring
  // older contents.
  EXPECT_FALSE(fs::exists(plan->CertPath));
  EXPECT_FALSE(fs::exists(plan->KeyPath));
  EXPECT_THAT(bindings(), IsEmpty());
}

TEST_F(NginxPlanCliTest, RefusalsReachTheOperatorWithTheirMessage) {
  // Two sites on one port: a.test has a single name and can be planned, b.test has two and serves
  // the case about several names.
  ASSERT_TRUE(nginx_.writeConfig(
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name a.test;\n}\n"
      "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name b.test www.b.test;\n}\n"));
  auto scanned = execute(scanArgs());
  ASSERT_TRUE(scanned.status) << scanned.status.error().text();
  std::map<std::string, std::string> ids;
  // Keyed by the domain the scan reports, so the cases can pick a site by name. For a block with
  // two names that is the first, b.test.
  for (const auto& site : ordered_json::parse(scanned.out))
    ids[site.value("domain", "")] = site.value("bindingId", "");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // empty: only a parser refusal
  };
  // Each planning case changes one thing about an otherwise complete command. The last two cases
  // use the same malformed plan ID: with --accept the ID is refused, without it the missing
  // consent is reported, so consent is checked before the ID.
  const std::vector<Case> cases = {
      {"plan without --cert-dir", {"nginx-plan", "--binding-id", ids["a.test"]}, ""},
      {"approve without --plan", {"nginx-approve", "--accept"}, ""},
      {"several names", {"nginx-plan", "--binding-id", ids["b.test"], "--cert-dir", certDir_},
       nginx::kPlanOneServerName},
      {"a variable in the directory",
       {"nginx-plan", "--binding-id", ids["a.test"], "--cert-dir", "/srv/$host"},
       nginx::kPlanCertDir},
      {"verification on port 80",
       {"nginx-plan", "--binding-id", ids["a.test"], "--cert-dir", certDir_, "--verify-address",
        "127.0.0.1:80"},
       nginx::kPlanVerifyPort},
      {"an id that is no plan id", {"nginx-approve", "--plan", "../../conf", "--accept"},
       nginx::kPlanInvalidID},
      {"approval without --accept", {"nginx-approve", "--plan", "../../conf"}, kNoAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = execute(c.args);
    ASSERT_FALSE(run.status);
    // The usage follows only the parser's refusals.
    if (c.message.empty()) {
      EXPECT_THAT(run.err, HasSubstr("Usage:"));
    } else {
      EXPECT_EQ(run.status.error().text(), c.message);
      EXPECT_EQ(run.err, "Error: " + c.message + "\n");
    }
    EXPECT_EQ(run.out, "");
    // A refused plan must not even create the directory for plans. Since the cases run in
    // sequence, this also shows that none before it left one behind.
    EXPECT_FALSE(fs::exists(path("config/nginx-plans")));
    EXPECT_THAT(bindings(), IsEmpty());
  }
}

}  // namespace
}  // namespace korvane::cli
