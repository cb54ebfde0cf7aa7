// A private nginx whose configuration each test writes and scans, inside a
// working directory of its own (registry, configuration file, local store),
// with a clock the test can move forward.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/registry_lookup.h"
#include "platform/clock.h"
#include "support/cert_factory.h"
#include "support/nginx_instance.h"

namespace korvane::nginx::testing {

class AuthorizeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!korvane::testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(config::InitConfig());
    files_ = nginx_.writeCert("a", cert_);
    settings_ = {nginx_.binary(), nginx_.config(), nginx_.prefix(), "127.0.0.1:443"};
  }
  void TearDown() override { db::ResetStoreForTesting(); }

  // An HTTPS block for the names with the test certificate and extra lines.
  std::string httpsBlock(const std::string& names, const std::string& extra = "") const {
    return "server {\n  listen 443 ssl;\n  server_name " + names + ";\n  ssl_certificate " +
           files_.cert + ";\n  ssl_certificate_key " + files_.key + ";\n" + extra + "}\n";
  }

  // Writes the servers into the main configuration and scans the instance
  // as nginx-scan does.
  std::vector<NginxSite> scan(const std::string& servers) {
    EXPECT_TRUE(nginx_.writeConfig(servers));
    auto r = ScanNginxInstance(settings_);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_FALSE(r->rememberError) << r->rememberError->text();
    return r->sites;
  }

  // The scanned site of the domain in that mode; fails the test when absent.
  NginxSite siteOf(const std::vector<NginxSite>& sites, const std::string& domain,
                   const std::string& mode = "https") const {
    for (const auto& s : sites)
      if (s.Domain == domain && s.Mode == mode) return s;
    ADD_FAILURE() << "no " << mode << " site " << domain;
    return {};
  }

  std::map<std::string, NginxBinding> bindings() const {
    auto r = loadNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->Bindings : std::map<std::string, NginxBinding>{};
  }

  agent::testing::InTempDir cwd_;
  // Whole seconds, so times read back from the registry compare exactly.
  platform::TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  korvane::testing::FakeClock clock_{[this] { return now_; }};
  decltype(db::dataDirectory.override({})) data_ = db::dataDirectory.override(
      []() -> Result<std::string> { return std::filesystem::current_path().string() + "/data"; });
  korvane::testing::NginxInstance nginx_;
  korvane::testing::TestCert cert_ = korvane::testing::makeLeaf({"a.test", "www.a.test"});
  korvane::testing::NginxInstance::CertFiles files_;
  NginxSettings settings_;
};

}  // namespace korvane::nginx::testing
