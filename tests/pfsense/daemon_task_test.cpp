// The real daemon in-process against the server double and the device
// double over the REST API: the heartbeat reports the device's certificate,
// and a task for it (approval mode "auto") replaces the certificate on the
// device and reports "success" with the fingerprint read back. Each case runs
// with every installer main calls and with pfSense's alone: the engine's
// discovery and task road reach the device whether or not the other targets'
// operations are there.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activation/records.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "certlist/operations.h"
#include "cli/daemon_fixture.h"
#include "device_fixture.h"
#include "iis/install.h"
#include "pem/operations.h"
#include "nginx/instance/locator.h"
#include "nginx/operations.h"
#include "pfsense/device_ops.h"
#include "pfsense/operations.h"
#include "pfsense/state.h"
#include "support/cert_factory.h"
#include "util/files.h"

namespace korvane::pfsense {
namespace {

using korvane::testing::kHeartbeatPath;
using korvane::testing::makeLeaf;
using korvane::testing::TestCert;

constexpr int64_t kTask = 41;

// Which target libraries' installers run before the daemon starts.
struct Installers {
  const char* name;
  std::vector<cli::testing::Installer> run;
};

class DaemonPfSenseTaskTest : public cli::testing::DaemonTest,
                              public testing::DeviceFixture,
                              public ::testing::WithParamInterface<Installers> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    device().addCert({.refid = "ref1", .crt = old_.certPem});
    startServer("[third.pfsense.gw]\napi_url = " + device().url() + "\napi_key = test-api-key-0001\n");
    if (HasFatalFailure()) return;
    activation::PendingTask task;
    task.TaskId = kTask;
    task.Domain = "www.example";
    task.BindingID = bindingID();
    task.ExpectedFingerprint = util::certificateFingerprint(fresh_.cert.get());
    server_->addTask(task, {fresh_.certPem, fresh_.keyPem, ""});

    const auto& installers = GetParam().run;
    install(installers);
    if (std::ranges::find(installers, &nginx::installNginxOperations) == installers.end()) {
      // Nothing of nginx's is in place: its claim keeps its default.
      ASSERT_EQ(agent::nginxOps().claimNginxTaskFunc.state(), agent::nginxOps().claimNginxTaskFunc.pristine());
    }
    if (std::ranges::find(installers, &pem::installPemOperations) == installers.end()) {
      // Nor is the PEM library's: the PEM deployment keeps its default.
      ASSERT_EQ(agent::serviceOps().deployPemServiceFunc.state(),
                agent::serviceOps().deployPemServiceFunc.pristine());
    }
  }

  static std::string bindingID() { return pfsenseBindingID("gw", "ref1"); }
  std::optional<activation::DeployResultRequest> result() const {
    for (const auto& r : server_->results())
      if (r.TaskId == kTask) return r;
    return std::nullopt;
  }
  std::vector<activation::HeartbeatRequest> heartbeats() const {
    std::vector<activation::HeartbeatRequest> out;
    for (const auto& r : server_->requests(kHeartbeatPath))
      if (auto h = activation::decodeHeartbeatRequest(nlohmann::ordered_json::parse(r.body))) out.push_back(*h);
    return out;
  }

  TestCert old_ = makeLeaf({"www.example"});
  TestCert fresh_ = makeLeaf({"www.example"});
  // The device double's certificate comes from the fixture's test CA.
  decltype(newPfSenseClient.override({})) trustCA_ = trustingClients();
  decltype(nginx::locateNginxFunc.override({})) noNginx_ =
      nginx::locateNginxFunc.override([] { return std::vector<nginx::NginxInstall>{}; });
};

TEST_P(DaemonPfSenseTaskTest, HeartbeatCarriesTheDeviceAndTheTaskReachesIt) {
  runDaemonUntil([&] { return result().has_value(); });
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success") << r->ReasonCode << " " << r->ErrorMessage;
  EXPECT_EQ(r->Fingerprint, util::certificateFingerprint(fresh_.cert.get()));
  EXPECT_GT(r->VerifiedAt, 0);
  ASSERT_TRUE(device().cert("ref1"));
  EXPECT_EQ(device().cert("ref1")->crt, fresh_.certPem);

  // Discovery reported the device and its certificate's entry.
  auto beats = heartbeats();
  ASSERT_FALSE(beats.empty());
  EXPECT_TRUE(std::ranges::any_of(beats, [](const auto& h) {
    return std::ranges::any_of(h.Services, [](const auto& s) { return s.Kind == "pfsense" && s.Config == "pfsense://gw"; });
  }));
  EXPECT_TRUE(std::ranges::any_of(beats, [](const auto& h) {
    return std::ranges::any_of(h.Domains, [](const auto& d) { return d.BindingID == bindingID(); });
  }));
}

INSTANTIATE_TEST_SUITE_P(Installers, DaemonPfSenseTaskTest,
                         ::testing::Values(Installers{"AllTargets",
                                                      {nginx::installNginxOperations,
                                                       pem::installPemOperations,
                                                       certlist::installCertListOperations,
                                                       installPfSenseOperations, iis::installIISOperations}},
                                           Installers{"PfSenseOnly", {installPfSenseOperations}}),
                         [](const ::testing::TestParamInfo<Installers>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvane::pfsense
