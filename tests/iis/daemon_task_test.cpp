// The real daemon with the IIS operations installed, against the server
// double, the fake powershell.exe and a TLS listener serving what the saved
// IIS model binds: a task for an IIS site (approval mode "auto") replaces
// the site's certificate and reports "success" with the served fingerprint;
// a failed deployment reports "service_deploy_failed" while the deploy lock
// is still held, and leaves the old certificate bound.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/locks.h"
#include "agent/ops/nginx.h"
#include "cli/cli_fixture.h"
#include "iis/fake_root.h"
#include "iis/install.h"
#include "iis/site_entries.h"
#include "nginx/discovery/discovery.h"
#include "nginx/instance/locator.h"
#include "agent/discovery_loop.h"
#include "agent/prepare_queue.h"
#include "nginx/operations.h"
#include "platform/hook.h"
#include "support/cert_factory.h"
#include "support/fake_clock.h"
#include "support/iis/iis_model.h"
#include "support/iis/model_tls_server.h"
#include "support/mirvo/mirvo_double.h"
#include "support/wait_until.h"
#include "tx/tls_check.h"
#include "util/files.h"

namespace korvane::iis {
namespace {

using namespace std::chrono_literals;
using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
using korvane::testing::kDeployResultPath;
using korvane::testing::MirvoDouble;

constexpr int64_t kTask = 31;

class DaemonIisTaskTest : public cli::testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &savedMask_);

    const auto old = korvane::testing::modelCertFromDer(old_.der, 1893456000000, "Test CA");
    IisModel m = IisModel::withSites({IisModelSite{
        "Shop", 3, "Started", path("inetpub/shop"),
        {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, old.thumbprint, "My"}}, {}}});
    m.addCertificate("My", old);
    m.sni.push_back({"shop.test", 443, old.thumbprint, "My"});
    root_.setModel(m);
    tls_.addKeyPair(old_.certPem, old_.keyPem);
    tls_.addKeyPair(new_.certPem, new_.keyPem);

    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->addKey("kid", "ksecret");
    std::ofstream(path(config::kConfigFile)) << "approval_mode = auto\n[third.mirvo]\napi_url = " << server_->url()
                                             << "\nkey_id = kid\nkey_secret = ksecret\n";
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

    installed_.emplace(nginx::installNginxOperations, installIISOperations);
    keepDiscovery_.emplace(agent::startDiscoveryFunc.override(
        [this](platform::CancelToken t) { discovery_.emplace(agent::startDiscoveryLoop(std::move(t))); }));
  }
  void TearDown() override {
    discovery_.reset();
    keepDiscovery_.reset();
    agent::processPrepareQueue().waitIdle();
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    CliTest::TearDown();
  }

  std::optional<activation::DeployResultRequest> result() const {
    for (const auto& r : server_->results())
      if (r.TaskId == kTask) return r;
    return std::nullopt;
  }
  void runDaemonUntilReported() {
    std::thread stopper([&] {
      korvane::testing::waitUntil([&] { return result().has_value(); }, 60s, 50ms);
      ::kill(::getpid(), SIGTERM);
    });
    auto r = execute({"daemon"});
    stopper.join();
    EXPECT_TRUE(r.status);
  }
  std::string bound() const {
    for (const auto& e : root_.model().sni)
      if (e.host == "shop.test") return e.thumbprint;
    return "";
  }

  sigset_t savedMask_;
  testing::FakeSystemRoot root_;
  korvane::testing::TestCert ca_ = korvane::testing::makeCA();
  korvane::testing::TestCert old_ = korvane::testing::makeLeaf({"shop.test"}, &ca_);
  korvane::testing::TestCert new_ = korvane::testing::makeLeaf({"shop.test"}, &ca_);
  korvane::testing::ModelTlsServer tls_{[this](const std::string&) { return bound(); }};
  std::unique_ptr<MirvoDouble> server_;
  std::atomic<bool> lockHeldAtReport_{false};
  std::optional<agent::DiscoveryWorker> discovery_;
  std::optional<platform::ScopedInstall> installed_;
  std::optional<decltype(agent::startDiscoveryFunc.override({}))> keepDiscovery_;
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
  korvane::testing::FakeClock clock_;
  DaemonIisTaskTest() {
    clock_.wait = [](const platform::CancelToken& t, platform::SteadyDuration until) {
      return t.waitFor(std::min<platform::SteadyDuration>(until, 200ms));
    };
    clock_.sleep = [](platform::SteadyDuration) {};
  }
};

TEST_F(DaemonIisTaskTest, TaskForAnIisSiteDeploysAndReportsSuccess) {
  runDaemonUntilReported();
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success") << r->ErrorMessage;
  EXPECT_EQ(r->Fingerprint, util::certificateFingerprint(new_.cert.get()));
  EXPECT_EQ(bound(), korvane::testing::modelCertFromDer(new_.der, 0, "").thumbprint);
  EXPECT_TRUE(lockHeldAtReport_);
  EXPECT_FALSE(std::filesystem::exists(path("config/iis-transactions/" + iisBindingID("Shop", "shop.test") + ".json.lock")));
}

TEST_F(DaemonIisTaskTest, FailedDeploymentReportsServiceDeployFailedUnderTheDeployLock) {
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

}  // namespace
}  // namespace korvane::iis
