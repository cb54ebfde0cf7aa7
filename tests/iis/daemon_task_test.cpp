// The real daemon with the IIS operations installed, against the server
// double, the fake powershell.exe and a TLS listener serving what the saved
// IIS model binds: a task for an IIS site (approval mode "auto") replaces
// the site's certificate and reports "success" with the served fingerprint;
// a failed deployment reports "service_deploy_failed" while the deploy lock
// is still held, and leaves the old certificate bound. Each case runs with
// nginx's, PEM's and IIS's installers and with IIS's alone: the engine's task road
// deploys an IIS site whether or not nginx's operations are there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/locks.h"
#include "agent/ops/nginx.h"
#include "agent/ops/service_bindings.h"
#include "cli/daemon_fixture.h"
#include "iis/fake_root.h"
#include "iis/install.h"
#include "pem/operations.h"
#include "iis/site_entries.h"
#include "nginx/instance/locator.h"
#include "nginx/operations.h"
#include "support/cert_factory.h"
#include "support/iis/iis_model.h"
#include "support/iis/model_tls_server.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::iis {
namespace {

using namespace std::chrono_literals;
using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
using korvane::testing::kDeployResultPath;

constexpr int64_t kTask = 31;

// Which target libraries' installers run before the daemon starts.
struct Installers {
  const char* name;
  std::vector<cli::testing::Installer> run;
};

class DaemonIisTaskTest : public cli::testing::DaemonTest, public ::testing::WithParamInterface<Installers> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    const auto old = korvane::testing::modelCertFromDer(old_.der, 1893456000000, "Test CA");
    IisModel m = IisModel::withSites({IisModelSite{
        "Shop", 3, "Started", path("inetpub/shop"),
        {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, old.thumbprint, "My"}}, {}}});
    m.addCertificate("My", old);
    m.sni.push_back({"shop.test", 443, old.thumbprint, "My"});
    root_.setModel(m);
    tls_.addKeyPair(old_.certPem, old_.keyPem);
    tls_.addKeyPair(new_.certPem, new_.keyPem);

    startServer();
    if (HasFatalFailure()) return;
    activation::PendingTask task;
    task.TaskId = kTask;
    task.Domain = "shop.test";
    task.BindingID = iisBindingID("Shop", "shop.test");
    task.ExpectedFingerprint = util::certificateFingerprint(new_.cert.get());
    server_->addTask(task, {new_.certPem, new_.keyPem, ca_.certPem});
    server_->setObserver([this](const korvane::testing::RecordedRequest& r, int) {
      if (r.path != kDeployResultPath) return;
      if (agent::deployLock().try_lock()) {
        agent::deployLock().unlock();
      } else {
        lockHeldAtReport_ = true;
      }
    });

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

  std::optional<activation::DeployResultRequest> result() const {
    for (const auto& r : server_->results())
      if (r.TaskId == kTask) return r;
    return std::nullopt;
  }
  void runDaemonUntilReported() {
    runDaemonUntil([&] { return result().has_value(); });
  }
  // The certificate with that thumbprint, with its key, in one of the model's stores.
  bool stored(const std::string& thumbprint) const {
    for (const auto& [name, certs] : root_.model().stores)
      if (auto c = certs.find(thumbprint); c != certs.end() && c->second.hasKey) return true;
    return false;
  }
  std::string bound() const {
    for (const auto& e : root_.model().sni)
      if (e.host == "shop.test") return e.thumbprint;
    return "";
  }

  testing::FakeSystemRoot root_;
  korvane::testing::TestCert ca_ = korvane::testing::makeCA();
  korvane::testing::TestCert old_ = korvane::testing::makeLeaf({"shop.test"}, &ca_);
  korvane::testing::TestCert new_ = korvane::testing::makeLeaf({"shop.test"}, &ca_);
  korvane::testing::ModelTlsServer tls_{[this](const std::string&) { return bound(); }};
  std::atomic<bool> lockHeldAtReport_{false};
  decltype(nginx::locateNginxFunc.override({})) noNginx_ =
      nginx::locateNginxFunc.override([] { return std::vector<nginx::NginxInstall>{}; });
  // IIS serves on 127.0.0.1:443, which tests do not take: the check goes to
  // the listener that serves what the model binds, with short limits.
  decltype(tx::verifyServedCertificateFunc.override({})) tlsCheck_ =
      tx::verifyServedCertificateFunc.override(
          [this](const std::string& address, const std::string& name, const std::string& fp) {
            EXPECT_EQ(address, "127.0.0.1:443");
            return tx::verifyServedCertificate(tls_.address(), name, fp, {1000ms, 300ms, 30ms});
          });
  DaemonIisTaskTest() {
    clock_.sleep = [](platform::SteadyDuration) {};
  }
};

TEST_P(DaemonIisTaskTest, TaskForAnIisSiteDeploysAndReportsSuccess) {
  runDaemonUntilReported();
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success") << r->ErrorMessage;
  EXPECT_EQ(r->Fingerprint, util::certificateFingerprint(new_.cert.get()));
  const auto fresh = korvane::testing::modelCertFromDer(new_.der, 0, "").thumbprint;
  EXPECT_EQ(bound(), fresh);
  EXPECT_TRUE(stored(fresh));
  EXPECT_TRUE(lockHeldAtReport_);
  EXPECT_FALSE(std::filesystem::exists(path("config/iis-transactions/" + iisBindingID("Shop", "shop.test") + ".json.lock")));
}

TEST_P(DaemonIisTaskTest, FailedDeploymentReportsServiceDeployFailedUnderTheDeployLock) {
  tls_.forget(new_.certPem);
  runDaemonUntilReported();
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->ReasonCode, "service_deploy_failed");
  EXPECT_THAT(r->ErrorMessage, ::testing::StartsWith("IIS deployment failed; previous binding restored: "));
  EXPECT_TRUE(r->Fingerprint.empty());
  EXPECT_TRUE(lockHeldAtReport_);
  EXPECT_EQ(bound(), korvane::testing::modelCertFromDer(old_.der, 0, "").thumbprint);
}

INSTANTIATE_TEST_SUITE_P(Installers, DaemonIisTaskTest,
                         ::testing::Values(Installers{"NginxPemAndIis",
                                                      {nginx::installNginxOperations, pem::installPemOperations,
                                                       installIISOperations}},
                                           Installers{"IisOnly", {installIISOperations}}),
                         [](const ::testing::TestParamInfo<Installers>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvane::iis
