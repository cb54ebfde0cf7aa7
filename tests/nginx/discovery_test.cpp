// Discovery: one report per located installation, stored in the registry
// unless the stop cut the pass short, and the heartbeat that reports what the
// first pass found.
#include "nginx/discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/discovery_loop.h"
#include "agent/heartbeat.h"
#include "agent/nginx_registry_file.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/reports.h"
#include "nginx/discovery/scan_support.h"
#include "nginx/discovery/site_scan.h"
#include "platform/cancel.h"
#include "support/kept_overrides.h"
#include "support/cert_factory.h"
#include "support/nginx_corpus.h"
#include "support/nginx_instance.h"
#include "support/utf8_check.h"
#include "util/diag_log.h"
#include "util/quote.h"
#include "support/fake_clock.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using activation::DomainEntry;
using activation::ServiceReport;
using agent::testing::CapturedLog;
using agent::testing::InTempDir;
using agent::testing::readText;
using agent::testing::writeText;
using korvane::testing::NginxInstance;
using korvane::testing::quotedRightBraceDirective;
using korvane::testing::validUtf8;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Runs a discovery pass over a list of installations the test supplies, inside a temporary working
// directory, and compares the returned reports with what the registry file holds afterwards. Tests
// replace the locator, and where they need fixed results the configuration scanner too, through
// overrides_; the rest let the real scanner read a configuration the test writes. The heartbeat
// fixture derived from this one plugs the same pass into the agent loop and records what the loop
// would send. locate() has to come before the pass, which gets its installations from the replaced
// hook.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overrides_.keep(util::diagLogTargets, [] { return std::vector<std::string>{"diag.log"}; });
  }
  void locate(std::vector<NginxInstall> installs) {
    // The list is captured by value, so the hook stays valid after locate() returns and gives the
    // same answer on repeated calls. A second locate() in a test replaces the list for the next
    // pass.
    overrides_.keep(locateNginxFunc, [installs] { return installs; });
  }
  // A read error is recorded as a test failure and an empty registry returned, so callers stop at
  // their own size checks instead of reading a value that is not there.
  static nginxRegistry stored() {
    auto r = readNginxRegistry();
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(nginxRegistry{});
  }

  // Members are destroyed in reverse order: overrides_ goes first and cwd_ last, so the directory
  // outlives both the log capture and the replaced hooks.
  InTempDir cwd_;
  CapturedLog log_;
  korvane::testing::KeptOverrides overrides_;
};

// An empty list still gives one report, and it is stored. Its Error carries the finding and its
// InstanceID stays empty, as there is no installation to identify.
TEST_F(DiscoveryTest, HostWithoutNginxStoresTheNotFoundReport) {
  locate({});
  auto reports = RunNginxAutoDiscovery();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Kind, "nginx");
  EXPECT_EQ(reports[0].Error, "nginx not found");
  EXPECT_EQ(reports[0].InstanceID, "");
  auto r = stored();
  ASSERT_EQ(r.Services.size(), 1u);
  EXPECT_EQ(r.Services[0].Error, "nginx not found");
}

// Five installations cover five outcomes: two locator errors, a failed scan, a scan with warnings
// and a plain success. One bad installation must neither stop the pass nor shift the others out of
// order.
TEST_F(DiscoveryTest, OneReportPerInstallationInLocatedOrder) {
  std::vector<std::string> warnings;
  // Each warning takes 29 to 31 bytes, about 30,000 in all, with three-byte characters throughout,
  // so the report has to be cut and the cut can fall inside a character.
  for (int i = 0; i < 1000; ++i) warnings.push_back(fmt::format("/srv/站点/{}.conf: 未闭合", i));
  std::vector<std::string> scannedConfigs;
  overrides_.keep(discoverNginxFunc, [&](const NginxSettings& s) -> Result<siteScan> {
    scannedConfigs.push_back(s.Config);
    // This text comes back in the third row of the table below with "nginx configuration scan
    // failed: " in front of it.
    if (s.Config == "/f/conf/nginx.conf") return fail("nginx -T failed: exit status 1");
    siteScan scan;
    if (s.Config == "/w/conf/nginx.conf") scan.warnings = warnings;
    return scan;
  });
  locate({
      {.Binary = "/u/nginx", .Err = "nginx 程序位置不安全：/u 允许 Users 写入"},
      {.Binary = "/v/nginx", .Config = "/v/conf/nginx.conf", .Prefix = "/v",
       .Err = "无法执行 nginx -V：exit status 2"},
      {.Binary = "/f/nginx", .Config = "/f/conf/nginx.conf", .Prefix = "/f", .Version = "1.24.0"},
      {.Binary = "/w/nginx", .Config = "/w/conf/nginx.conf", .Prefix = "/w", .Version = "1.25.1"},
      {.Binary = "/c/nginx", .Config = "/c/conf/nginx.conf", .Prefix = "/c", .Version = "1.26.0"},
  });

  auto reports = RunNginxAutoDiscovery();

  // /u and /v are absent because the locator already set Err for them: such installations are
  // reported without being scanned, and get no InstanceID.
  EXPECT_THAT(scannedConfigs,
              ElementsAre("/f/conf/nginx.conf", "/w/conf/nginx.conf", "/c/conf/nginx.conf"));
  // hasInstance tells only whether an ID is expected; the exact ID is checked for the last row
  // alone.
  struct Row {
    std::string binary, config, prefix, version, error;
    bool hasInstance;
  };
  const std::vector<Row> want = {
      {"/u/nginx", "", "", "", "nginx 程序位置不安全：/u 允许 Users 写入", false},
      {"/v/nginx", "/v/conf/nginx.conf", "/v", "", "无法执行 nginx -V：exit status 2", false},
      {"/f/nginx", "/f/conf/nginx.conf", "/f", "1.24.0",
       "nginx configuration scan failed: nginx -T failed: exit status 1", true},
      {"/w/nginx", "/w/conf/nginx.conf", "/w", "1.25.1", "", true},
      {"/c/nginx", "/c/conf/nginx.conf", "/c", "1.26.0", "", true},
  };
  ASSERT_EQ(reports.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ServiceReport& r = reports[i];
    EXPECT_EQ(r.Kind, "nginx") << i;
    EXPECT_EQ(r.Binary, want[i].binary) << i;
    EXPECT_EQ(r.Config, want[i].config) << i;
    EXPECT_EQ(r.Prefix, want[i].prefix) << i;
    EXPECT_EQ(r.Version, want[i].version) << i;
    EXPECT_EQ(r.InstanceID.empty(), !want[i].hasInstance) << i;
    // Row 3 is /w, whose Error is the shortened warning list; it is checked below by its start,
    // length and encoding.
    if (i != 3) {
      EXPECT_EQ(r.Error, want[i].error) << i;
    }
  }
  // With no binding registered for it, the identity is made from the located paths and the default
  // verify address on port 443.
  EXPECT_EQ(reports[4].InstanceID,
            nginxInstanceID({"/c/nginx", "/c/conf/nginx.conf", "/c", "127.0.0.1:443"}));

  // A thousand unparsable files still make a short, whole-character report.
  const std::string& skipped = reports[3].Error;
  EXPECT_THAT(skipped, StartsWith("Skipped configuration files that could not be parsed: "
                                  "/srv/站点/0.conf: 未闭合; /srv/站点/1.conf: 未闭合; "));
  // The text has to end between 891 and 900 bytes. The small gap leaves room to drop a partly cut
  // character: a three-byte one that began at byte 899 would end at 901, so the text would stop at
  // 898.
  EXPECT_LE(skipped.size(), 900u);
  EXPECT_GT(skipped.size(), 890u);
  EXPECT_TRUE(validUtf8(skipped));

  auto r = stored();
  ASSERT_EQ(r.Services.size(), reports.size());
  // The stored text has to equal the returned one, the shortened row included.
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(r.Services[i].Error, reports[i].Error);
}

TEST_F(DiscoveryTest, APassTheStopCutShortKeepsTheStoredReports) {
  locate({});
  // Seeds the registry with "nginx not found". That text differs from what the second pass
  // reports, so it shows at the end which pass wrote last.
  RunNginxAutoDiscovery();
  platform::CancelToken stop;
  // The stop fires while the installation's dump runs, which it ends.
  overrides_.keep(discoverNginxFunc, [&](const NginxSettings&) -> Result<siteScan> {
    // Cancelling inside the scanner means the stop was not yet set when the pass began, so the
    // pass has to notice it after the scan has returned.
    stop.cancel();
    return fail(Error::typed(platform::Stopped{}, "nginx -T failed: stopped"));
  });
  locate({{.Binary = "/c/nginx", .Config = "/c/conf/nginx.conf", .Prefix = "/c", .Version = "1.26.0"}});
  // RunNginxAutoDiscovery takes no token, so the stop reaches it through the current thread. The
  // scope is declared after the token and therefore ends before it.
  platform::ScopedThreadStop scope(stop);
  auto reports = RunNginxAutoDiscovery();
  // The report still goes to the caller; only storing it is left out.
  ASSERT_EQ(reports.size(), 1u);
  auto r = stored();
  ASSERT_EQ(r.Services.size(), 1u);
  EXPECT_EQ(r.Services[0].Error, "nginx not found");
}

TEST_F(DiscoveryTest, KnownInstallationKeepsItsRegisteredIdentity) {
  // Differs from the located installation in the trailing slash of the prefix and in the port, yet
  // has to be recognized as the same one. Otherwise the existing binding would point at an
  // instance that discovery no longer reports.
  const NginxSettings registered{"/n/nginx", "/n/conf/nginx.conf", "/n/", "127.0.0.1:8443"};
  NginxBinding b;
  b.ID = "bind-1";
  b.Domain = "a.test";
  b.InstanceID = nginxInstanceID(registered);
  b.Settings = registered;
  ASSERT_TRUE(saveNginxBinding(b));
  // Optional, so that a scanner that was never called fails the check below instead of comparing
  // default values.
  std::optional<NginxSettings> scannedWith;
  overrides_.keep(discoverNginxFunc, [&](const NginxSettings& s) -> Result<std::vector<NginxSite>> {
    scannedWith = s;
    return std::vector<NginxSite>{};
  });
  locate({{.Binary = "/n/nginx", .Config = "/n/conf/nginx.conf", .Prefix = "/n", .Version = "1.0"}});

  auto reports = RunNginxAutoDiscovery();

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].InstanceID, nginxInstanceID(registered));
  // The report shows the prefix as located, while the scan below runs with the registered
  // settings, slash and port included.
  EXPECT_EQ(reports[0].Prefix, "/n");
  ASSERT_TRUE(scannedWith);
  EXPECT_EQ(scannedWith->Prefix, "/n/");
  EXPECT_EQ(scannedWith->VerifyAddress, "127.0.0.1:8443");
}

TEST_F(DiscoveryTest, UnreadableRegistryIsLoggedAndLeftAsItWas) {
  // Well-formed JSON with a number where a binding belongs, so the shape is refused rather than
  // the syntax.
  const std::string invalid = "{\"bindings\": [1]}";
  writeText(agent::nginxRegistryPath(), invalid);
  locate({});
  auto reports = RunNginxAutoDiscovery();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Error, "nginx not found");
  EXPECT_THAT(log_.text(), HasSubstr("[discovery] save failed: "));
  // Compared byte for byte: a save over a registry that cannot be read would lose the bindings in
  // it.
  EXPECT_EQ(readText(agent::nginxRegistryPath()), invalid);
}

TEST_F(DiscoveryTest, RealInstanceWithAnUnparsableIncludeIsScannedAndReported) {
  if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  NginxInstance nginx;
  // The directive and hidden.test share one file on purpose. The file is skipped as a whole, so
  // its server must not turn up among the scanned domains, while a.conf beside it is still read.
  const std::string refused = nginx.writeFile(
      "conf.d/quoted.conf",
      quotedRightBraceDirective() + "\nserver { listen 80; server_name hidden.test; }\n");
  nginx.writeFile("conf.d/a.conf", "server { listen 80; server_name a.test; }\n");
  ASSERT_TRUE(nginx.writeConfig("include @PREFIX@/conf.d/*.conf;\n"));
  locate({{.Binary = nginx.binary(), .Config = nginx.config(), .Prefix = nginx.prefix(),
           .Version = "1.22.1"}});

  auto reports = RunNginxAutoDiscovery();

  ASSERT_EQ(reports.size(), 1u);
  const NginxSettings settings{nginx.binary(), nginx.config(), nginx.prefix(), "127.0.0.1:443"};
  EXPECT_EQ(reports[0].InstanceID, nginxInstanceID(settings));
  // The report names the resolved path, so the expected one is made canonical too; otherwise a
  // temporary directory behind a symbolic link would not match.
  EXPECT_THAT(reports[0].Error,
              StartsWith("Skipped configuration files that could not be parsed: " +
                         fs::canonical(refused).string() + ": "));
  auto r = stored();
  ASSERT_EQ(r.Instances.count(reports[0].InstanceID), 1u);
  std::vector<std::string> domains;
  for (const auto& [id, rec] : r.Scans) domains.push_back(rec.Site.Domain);
  EXPECT_THAT(domains, ElementsAre("a.test"));
}

// The heartbeat loop with the nginx reports wired in: the first pass has
// stored its results before the first heartbeat is sent.
class HeartbeatReportTest : public DiscoveryTest {
 protected:
  // Copies of the arguments, because the loop passes references that need not last until the test
  // looks at them.
  struct Sent {
    std::string mode;
    std::vector<ServiceReport> services;
    std::vector<DomainEntry> domains;
  };

  void SetUp() override {
    DiscoveryTest::SetUp();
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    // The store is shared by the whole process, so it is reset here and again in TearDown to keep
    // one test's data out of the next.
    db::ResetStoreForTesting();
    overrides_.keep(db::dataDirectory, []() -> Result<std::string> {
      return (fs::current_path() / ".korvane").string();
    });
    // These no-op hooks keep recovery, challenges and reply handling out of the run, leaving
    // discovery as the source of what is sent.
    overrides_.keep(agent::nginxOps().recoverNginxFunc, [] {});
    overrides_.keep(agent::serviceOps().recoverServicesFunc, [] {});
    overrides_.keep(agent::publishedChallengesFunc, [] { return std::vector<std::string>{}; });
    overrides_.keep(agent::handleHeartbeatReplyFunc, [](const activation::HeartbeatResponseData&) {});
    // The loop's first wait for a tick ends it; the discovery worker's own
    // waits last until then, as a stop before the first heartbeat would
    // leave nothing to send.
    clock_.wait = [loop = std::this_thread::get_id()](const platform::CancelToken& t,
                                                      Clock::duration d) {
      // SetUp and the test body run on the same thread, which is also the one that calls
      // StartHeartbeatLoop, so the captured id marks the loop and other ids are workers.
      if (std::this_thread::get_id() != loop) return t.waitFor(d);
      t.cancel();
      return true;
    };
    // The real functions: one runs the pass, the other two supply the sites and services for the
    // heartbeat.
    overrides_.keep(agent::nginxOps().runNginxAutoDiscoveryFunc, RunNginxAutoDiscovery);
    overrides_.keep(agent::nginxOps().nginxDomainEntriesFunc, collectNginxBindings);
    overrides_.keep(agent::nginxOps().serviceReportsFunc, storedNginxServices);
    overrides_.keep(agent::heartbeatFunc,
         [this](const activation::Credentials&, const std::string&, const std::string& mode,
                const std::vector<ServiceReport>& services, const std::vector<DomainEntry>& domains,
                const std::vector<std::string>&) -> Result<activation::HeartbeatResponseData> {
           sent_.push_back({mode, services, domains});
           return activation::HeartbeatResponseData{.Ok = true};
         });
  }
  void TearDown() override { db::ResetStoreForTesting(); }

  void runLoop(const std::string& approvalMode) {
    writeText(config::kConfigFile, "approval_mode = " + approvalMode +
                                       "\n[third.mirvo]\napi_url = http://127.0.0.1:9\n"
                                       "key_id = kid\nkey_secret = ks\n");
    // A new token for each run, because the clock cancels it at the loop's first wait; a reused
    // one would start out cancelled.
    platform::CancelToken token;
    agent::StartHeartbeatLoop(token, "1.0");  // joins its discovery worker
  }

  korvane::testing::FakeClock clock_;
  std::vector<Sent> sent_;
};

TEST_F(HeartbeatReportTest, FirstHeartbeatCarriesTheDiscoveredServiceAndSites) {
  NginxInstance nginx;
  const auto cert = korvane::testing::makeLeaf({"secure.test"});
  const auto files = nginx.writeCert("secure", cert);
  ASSERT_TRUE(nginx.writeConfig(
      "server { listen 80; server_name plain.test; root html; }\n"
      "server { listen 443 ssl; server_name secure.test; ssl_certificate " + files.cert +
      "; ssl_certificate_key " + files.key + "; }\n"
      "server { listen 80; server_name go.test; return 301 https://$host$request_uri; }\n"));
  locate({{.Binary = nginx.binary(), .Config = nginx.config(), .Prefix = nginx.prefix(),
           .Version = "1.22.1"}});
  const std::string instance =
      nginxInstanceID({nginx.binary(), nginx.config(), nginx.prefix(), "127.0.0.1:443"});

  // Both modes run against the same directory, so the second pass works on a registry the first
  // has already filled.
  for (const std::string mode : {"auto", "local"}) {
    sent_.clear();
    runLoop(mode);
    ASSERT_EQ(sent_.size(), 1u) << mode;
    const Sent& hb = sent_[0];
    EXPECT_EQ(hb.mode, mode);
    ASSERT_EQ(hb.services.size(), 1u) << mode;
    EXPECT_EQ(hb.services[0].Kind, "nginx");
    EXPECT_EQ(hb.services[0].InstanceID, instance);
    EXPECT_EQ(hb.services[0].Version, "1.22.1");
    EXPECT_EQ(hb.services[0].Error, "");

    std::map<std::string, const DomainEntry*> byName;
    for (const auto& d : hb.domains) byName[d.Name] = &d;
    // The map merges repeated names, so three entries means three distinct sites. Its pointers
    // reach into sent_ and hold until the next clear().
    ASSERT_EQ(byName.size(), 3u) << mode;
    const bool automatic = mode == "auto";
    EXPECT_EQ(byName["plain.test"]->Authorized, automatic) << mode;
    EXPECT_EQ(byName["plain.test"]->SafeDeploy, automatic) << mode;
    EXPECT_EQ(byName["secure.test"]->Authorized, automatic) << mode;
    EXPECT_EQ(byName["secure.test"]->Mode, "https");
    EXPECT_GT(byName["secure.test"]->CertNotAfter, 0);
    // A redirect site stays unauthorized even in auto mode and has to carry a reason, unlike the
    // two sites above, which follow the mode.
    EXPECT_FALSE(byName["go.test"]->Authorized) << mode;
    EXPECT_EQ(byName["go.test"]->Mode, "redirect");
    EXPECT_FALSE(byName["go.test"]->Reason.empty());
  }
}

}  // namespace
}  // namespace korvane::nginx
