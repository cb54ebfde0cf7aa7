// The real daemon with the IIS operations installed, against the server
// double and the fake powershell.exe: the heartbeat reports the IIS service
// and its site's domain entry, a prepare item for the site's id reaches the
// IIS preparation, and the challenge's token file lands in the prepared
// folder and is reported as published.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation/records.h"
#include "agent/heartbeat.h"
#include "cli/daemon_fixture.h"
#include "iis/fake_root.h"
#include "iis/install.h"
#include "iis/prepare.h"
#include "iis/site_entries.h"
#include "nginx/instance/locator.h"
#include "nginx/operations.h"
#include "support/file_helpers.h"
#include "support/mirvo/mirvo_double.h"
#include "support/wait_until.h"

namespace korvane::iis {
namespace {

using namespace std::chrono_literals;
using korvane::testing::IisModel;
using korvane::testing::IisModelSite;
using korvane::testing::kHeartbeatPath;

constexpr const char* kToken = "tok-iis_1";
constexpr const char* kKeyAuth = "tok-iis_1.thumb-print";

class DaemonIisTest : public cli::testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    std::filesystem::create_directories(webroot());
    IisModel m = IisModel::withSites({IisModelSite{
        "Shop", 3, "Started", webroot(),
        {{"http", "*:80:shop.test"}, {"https", "*:443:shop.test", 1, std::string(40, 'D'), "My"}}, {}}});
    m.addCertificate("My", {std::string(40, 'D'), std::string(64, 'd'), 1893456000000, "Test CA", true});
    root_.setModel(m);

    startServer();
    if (HasFatalFailure()) return;
    install(installers());
  }

  // The installers main calls; a fixture below leaves nginx's out.
  virtual std::vector<cli::testing::Installer> installers() const {
    return {nginx::installNginxOperations, installIISOperations};
  }

  void expectHeartbeatCarriesIisAndPrepareReachesIisPreparation();

  std::string webroot() const { return path("inetpub/shop"); }
  std::string folder() const { return webroot() + "/.well-known/acme-challenge"; }

  std::vector<activation::HeartbeatRequest> heartbeats() const {
    std::vector<activation::HeartbeatRequest> out;
    for (const auto& r : server_->requests(kHeartbeatPath))
      if (auto h = activation::decodeHeartbeatRequest(nlohmann::ordered_json::parse(r.body))) out.push_back(*h);
    return out;
  }

  testing::FakeSystemRoot root_;
  std::mutex mu_;
  std::vector<std::string> probed_;
  decltype(nginx::locateNginxFunc.override({})) noNginx_ =
      nginx::locateNginxFunc.override([] { return std::vector<nginx::NginxInstall>{}; });
  // IIS would serve the folder over port 80; here the probe only sees that
  // the folder and its web.config are in place.
  decltype(probeIISChallenge.override({})) probe_ = probeIISChallenge.override(
      [this](const std::string& f, const std::string& address, const std::string& host) -> Status {
        std::lock_guard lock(mu_);
        probed_.push_back(f + " " + address + " " + host);
        if (!std::filesystem::exists(f + "/web.config")) return fail("web.config missing");
        return {};
      });
};

void DaemonIisTest::expectHeartbeatCarriesIisAndPrepareReachesIisPreparation() {
  const std::string id = iisBindingID("Shop", "shop.test");
  server_->addPrepare(id);
  server_->addChallenge({kToken, kKeyAuth, id});

  auto published = [&] {
    for (const auto& h : heartbeats())
      for (const auto& t : h.PublishedChallenges)
        if (t == kToken) return true;
    return false;
  };
  runDaemonUntil(published);

  auto beats = heartbeats();
  ASSERT_FALSE(beats.empty());
  const auto& first = beats.front();
  auto iisReport = std::find_if(first.Services.begin(), first.Services.end(),
                                [](const auto& s) { return s.Kind == "iis"; });
  ASSERT_NE(iisReport, first.Services.end());
  EXPECT_EQ(iisReport->InstanceID, iisInstanceID());
  EXPECT_EQ(iisReport->Version, "10.0") << iisReport->Error;
  auto entry = std::find_if(first.Domains.begin(), first.Domains.end(),
                            [&](const auto& d) { return d.BindingID == id; });
  ASSERT_NE(entry, first.Domains.end());
  EXPECT_EQ(entry->Mode, "iis");
  EXPECT_EQ(entry->Name, "shop.test");
  EXPECT_TRUE(entry->SafeDeploy);
  EXPECT_TRUE(entry->AcmeHTTPEligible);

  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(probed_.empty());
    EXPECT_EQ(probed_[0], folder() + " 127.0.0.1:80 shop.test");
  }
  EXPECT_TRUE(published());
  EXPECT_EQ(korvane::testing::readAll(folder() + "/" + kToken), kKeyAuth);
  beats = heartbeats();
  const auto& last = beats.back();
  auto managed = std::find_if(last.Domains.begin(), last.Domains.end(),
                              [&](const auto& d) { return d.BindingID == id; });
  ASSERT_NE(managed, last.Domains.end());
  EXPECT_TRUE(managed->Managed);
  EXPECT_TRUE(managed->AcmeHTTP);
  // Every run went through the fake powershell.exe and left no run
  // directory (a refresh of the detached discovery worker may still end).
  EXPECT_FALSE(root_.calls().empty());
  EXPECT_TRUE(korvane::testing::waitUntil([&] { return std::filesystem::is_empty(path("config/iis-runtime")); },
                                          10s, 50ms));
}

TEST_F(DaemonIisTest, HeartbeatCarriesIisAndPrepareReachesIisPreparation) {
  expectHeartbeatCarriesIisAndPrepareReachesIisPreparation();
}

// The engine owns discovery, the prepare queue and the reports: without
// nginx's installer IIS still discovers, prepares and publishes.
class DaemonIisWithoutNginxTest : public DaemonIisTest {
 protected:
  std::vector<cli::testing::Installer> installers() const override { return {installIISOperations}; }
};

TEST_F(DaemonIisWithoutNginxTest, HeartbeatCarriesIisAndPrepareReachesIisPreparation) {
  expectHeartbeatCarriesIisAndPrepareReachesIisPreparation();
}

}  // namespace
}  // namespace korvane::iis
