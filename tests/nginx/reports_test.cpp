// What the heartbeat reports of nginx: the domain entries under each
// approval mode, block facts and preparation failures, and the stored
// service list.
#include "support/kept_overrides.h"
#include "support/fake_clock.h"
#include "nginx/discovery/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/heartbeat.h"
#include "agent/nginx_registry_file.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/work_dir.h"
#include "config/store.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/instance/settings.h"
#include "support/fixed_time.h"
#include "support/temp_dir.h"
#include "support/utf8_check.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;
using activation::DomainEntry;
using activation::ServiceReport;
using agent::testing::InTempDir;
using agent::testing::writeText;
using korvane::testing::fixedTime;
using korvane::testing::validUtf8;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// An instance whose files exist, so its settings pass the checks.
class LiveInstance {
 public:
  // Creates an executable file for the binary and a config file in a real directory, which
  // validation of the settings looks for. The files last as long as this object.
  LiveInstance() {
    fs::create_directories(dir_.path() + "/conf");
    dir_.write("nginx", "", 0755);
    dir_.write("conf/nginx.conf", "events {}\n");
    settings = {dir_.file("nginx"), dir_.file("conf/nginx.conf"), dir_.path(), "127.0.0.1:443"};
  }
  // Deletes the file but leaves the settings naming it, which turns a valid instance into one that
  // fails validation.
  void removeBinary() const { fs::remove(settings.Binary); }
  NginxSettings settings;

 private:
  korvane::testing::TempDir dir_;
};

// A reason marks a site that cannot be deployed to, so ACME eligibility is set exactly when the
// reason is empty.
NginxSite scanned(const std::string& id, const std::string& instance, const std::string& mode,
                  const std::string& reason = "") {
  NginxSite s;
  s.BindingID = id;
  s.InstanceID = instance;
  s.Domain = id + ".test";
  s.ServerNames = {s.Domain, "_"};
  s.Mode = mode;
  s.ConfigPath = "/etc/nginx/conf.d/" + id + ".conf";
  s.Reason = reason;
  s.BlockID = "block-" + id;
  s.Listens = {"80"};
  s.AcmeHTTPEligible = reason.empty();
  s.CertNotAfter = 1797487262000;
  s.CertIssuer = "Test CA";
  return s;
}

class DomainEntriesTest : public ::testing::Test {
 protected:
  // Builds one record for each way a domain can be judged. b-broken and b-auto-unscanned have a
  // binding but no scan, the a-, c- and d- sites a scan but no binding, and d-orphan names an
  // instance that is not registered.
  DomainEntriesTest() {
    const std::string inst = nginxInstanceID(live_.settings);
    r_.Instances[inst] = live_.settings;
    addBinding("b-local", false, live_.settings);
    addBinding("b-broken", false, broken_.settings);
    addBinding("b-auto-ok", true, live_.settings);
    addBinding("b-auto-reason", true, live_.settings);
    addBinding("b-auto-unscanned", true, live_.settings);
    // The binding already holds its copy of the settings, so validation of b-broken fails later,
    // when the entries are built.
    broken_.removeBinary();
    for (const NginxSite& s :
         {scanned("b-local", inst, "https"), scanned("b-auto-ok", inst, "https"),
          scanned("b-auto-reason", inst, "http", "server 级 include"),
          scanned("a-http", inst, "http"), scanned("c-https", inst, "https"),
          scanned("c-redirect", inst, "redirect", "只做跳转"),
          scanned("c-reason", inst, "http", "自定义监听"),
          scanned("d-orphan", "000000000000000000000000", "http")})
      r_.Scans[s.BindingID] = nginxScanRecord{s, "hash", fixedTime()};
  }

  void addBinding(const std::string& id, bool autoApproved, const NginxSettings& s) {
    NginxBinding b;
    b.ID = id;
    b.Domain = id + ".test";
    b.InstanceID = nginxInstanceID(s);
    b.Mode = "https";
    b.ConfigPath = "/etc/nginx/conf.d/" + id + ".conf";
    b.Settings = s;
    b.Auto = autoApproved;
    r_.Bindings[id] = b;
  }

  LiveInstance live_, broken_;
  nginxRegistry r_;
};

struct EntryRow {
  std::string id;
  bool authorized, safe;
  std::string reason;
  // ElementsAre compares rows with this operator; PrintTo below makes a mismatch readable in the
  // test output.
  bool operator==(const EntryRow&) const = default;
};

void PrintTo(const EntryRow& r, std::ostream* os) {
  *os << "{" << r.id << ", " << r.authorized << ", " << r.safe << ", \"" << r.reason << "\"}";
}

// Checks that the paired flags agree in each entry, which is why a row needs just one of each
// pair.
std::vector<EntryRow> rows(const std::vector<DomainEntry>& entries) {
  std::vector<EntryRow> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Authorized, e.HasLocalConfig) << e.BindingID;
    EXPECT_EQ(e.SafeDeploy, e.SafeNginx) << e.BindingID;
    out.push_back({e.BindingID, e.Authorized, e.SafeDeploy, e.Reason});
  }
  return out;
}

// The fixture has ten distinct ids but nine rows are expected: b-auto-unscanned is left out, as no
// scan backs its automatic approval. b-auto-reason is listed but refused with its scan's reason,
// and d-orphan is refused without a reason. b-broken stays authorised, yet cannot be deployed to.
TEST_F(DomainEntriesTest, AutoModeListsDeployableSitesAndQualifiedAutoBindings) {
  auto entries = nginxDomainEntries(r_, "auto");
  // The expected text comes from the validator itself because the instance lives in a temporary
  // directory. The last check makes sure that it is the binary that was rejected.
  const std::string invalid = validateNginx(broken_.settings).error().text();
  EXPECT_THAT(rows(entries),
              ElementsAre(EntryRow{"a-http", true, true, ""},
                          EntryRow{"b-auto-ok", true, true, ""},
                          EntryRow{"b-auto-reason", false, false, "server 级 include"},
                          EntryRow{"b-broken", true, false, invalid},
                          EntryRow{"b-local", true, true, ""},
                          EntryRow{"c-https", true, true, ""},
                          EntryRow{"c-reason", false, false, "自定义监听"},
                          EntryRow{"c-redirect", false, false, "只做跳转"},
                          EntryRow{"d-orphan", false, false, ""}));
  EXPECT_THAT(invalid, ::testing::StartsWith("nginx binary: "));
}

// The same nine ids are listed as in auto mode, but a-http, b-auto-ok and c-https lose their
// authorisation. Their reason stays empty, since the mode and not the site refuses them. Local
// bindings come out the same in both modes.
TEST_F(DomainEntriesTest, LocalModeAuthorisesOnlyLocalBindings) {
  auto entries = nginxDomainEntries(r_, "local");
  const std::string invalid = validateNginx(broken_.settings).error().text();
  EXPECT_THAT(rows(entries),
              ElementsAre(EntryRow{"a-http", false, false, ""},
                          EntryRow{"b-auto-ok", false, false, ""},
                          EntryRow{"b-auto-reason", false, false, "server 级 include"},
                          EntryRow{"b-broken", true, false, invalid},
                          EntryRow{"b-local", true, true, ""},
                          EntryRow{"c-https", false, false, ""},
                          EntryRow{"c-reason", false, false, "自定义监听"},
                          EntryRow{"c-redirect", false, false, "只做跳转"},
                          EntryRow{"d-orphan", false, false, ""}));
}

TEST_F(DomainEntriesTest, EntriesCarryTheirOwnFieldsAndTheScannedBlockFacts) {
  auto entries = nginxDomainEntries(r_, "auto");
  // Returns a copy. An unknown id records a failure and yields a blank entry, so the checks that
  // follow fail as well but have something to read.
  auto find = [&](const std::string& id) {
    for (const auto& e : entries)
      if (e.BindingID == id) return e;
    ADD_FAILURE() << id;
    return DomainEntry{};
  };
  // A binding takes its own mode and path; a site without binding its scan's.
  const DomainEntry local = find("b-local");
  EXPECT_EQ(local.Name, "b-local.test");
  EXPECT_EQ(local.InstanceID, nginxInstanceID(live_.settings));
  EXPECT_EQ(local.ConfigPath, "/etc/nginx/conf.d/b-local.conf");
  // The binding has no block id of its own; this value, like the names, listens and certificate
  // facts below, comes from the scan record with the same id.
  EXPECT_EQ(local.BlockID, "block-b-local");
  EXPECT_THAT(local.ServerNames, ElementsAre("b-local.test", "_"));
  EXPECT_THAT(local.Listens, ElementsAre("80"));
  EXPECT_EQ(local.CertNotAfter, 1797487262000);
  EXPECT_EQ(local.CertIssuer, "Test CA");
  EXPECT_TRUE(local.AcmeHTTPEligible);

  const DomainEntry site = find("a-http");
  EXPECT_EQ(site.Mode, "http");
  EXPECT_EQ(site.Name, "a-http.test");
  EXPECT_EQ(site.BlockID, "block-a-http");

  // A binding without a scan record has no block facts.
  const DomainEntry broken = find("b-broken");
  EXPECT_EQ(broken.BlockID, "");
  EXPECT_THAT(broken.ServerNames, IsEmpty());
}

TEST(PrepareErrorTest, ShownDuringTwoMinutesManagedOrNot) {
  // The age of a failure is measured against this pinned clock, which makes the limit exact: 120
  // seconds is still shown, 121 is not.
  korvane::testing::FakeClock clock([] { return fixedTime(); });
  struct Case {
    const char* name;
    seconds age;
    bool managed;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"just failed", seconds(0), false, "probe failed"},
      {"a minute ago", seconds(60), false, "probe failed"},
      {"exactly two minutes", seconds(120), false, "probe failed"},
      {"past two minutes", seconds(121), false, ""},
      {"long ago", seconds(150), false, ""},
      {"managed block whose probe failed", seconds(10), true, "probe failed"},
      {"managed block, failure past two minutes", seconds(121), true, ""},
  };
  for (const auto& c : cases) {
    // The second entry is fresh but belongs to another block. It would show up if the lookup went
    // by recency and not by block id.
    std::map<std::string, prepareFailure> failures{
        {"blk", prepareFailure{"probe failed", fixedTime() - c.age}},
        {"other", prepareFailure{"not this one", fixedTime()}}};
    nginxScanRecord rec;
    rec.Site.BlockID = "blk";
    rec.Site.Managed = c.managed;
    EXPECT_EQ(withBlockFacts(failures, DomainEntry{}, rec).PrepareError, c.shown) << c.name;
  }
  // With no recorded failures the result is an empty text, not an error.
  EXPECT_EQ(agent::activePrepareError({}, "blk", fixedTime()), "");
}

class StoredReportsTest : public ::testing::Test {
 protected:
  // The IIS and pfSense hooks return one fixed report each, so the host's real services have no
  // influence. The nginx hook gets the real storedNginxServices, the function under test.
  void SetUp() override {
    overrides_.keep(agent::iisOps().iisServicesFunc,
         [] { return std::vector<ServiceReport>{{.Kind = "iis"}}; });
    overrides_.keep(agent::pfsenseOps().pfsenseServicesFunc,
         [] { return std::vector<ServiceReport>{{.Kind = "pfsense"}}; });
    overrides_.keep(agent::nginxOps().serviceReportsFunc, storedNginxServices);
  }
  // Joins kind and instance id with a colon. The IIS and pfSense stubs set no instance id, so they
  // appear as "iis:" and "pfsense:".
  static std::vector<std::string> kinds(const std::vector<ServiceReport>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.Kind + ":" + r.InstanceID);
    return out;
  }

  InTempDir cwd_;
  korvane::testing::KeptOverrides overrides_;
};

TEST_F(StoredReportsTest, HeartbeatReadsWhatDiscoveryStored) {
  LiveInstance live;
  nginxRegistry r;
  // The instance must be registered, or s1 would count as an orphan and stay unauthorised in auto
  // mode too.
  r.Instances[nginxInstanceID(live.settings)] = live.settings;
  r.Services = {{.Kind = "nginx", .InstanceID = "one"}, {.Kind = "nginx", .InstanceID = "two"}};
  r.Scans["s1"] = {scanned("s1", nginxInstanceID(live.settings), "http"), "h", fixedTime()};
  // Stores the registry through the agent's own file writer, so the test covers the path from
  // stored JSON back to the heartbeat.
  ASSERT_TRUE(agent::writeNginxRegistryFile(toJson(r)));

  EXPECT_THAT(kinds(agent::collectServiceReports()),
              ElementsAre("nginx:one", "nginx:two", "iis:", "pfsense:"));
  for (const char* mode : {"auto", "local"}) {
    // The mode is rewritten between calls and must take effect on the next one. The site has no
    // binding, so auto mode authorises it and local mode does not; it is listed either way.
    writeText(config::kConfigFile, std::string("approval_mode = ") + mode + "\n");
    auto entries = collectNginxBindings();
    ASSERT_THAT(entries, SizeIs(1)) << mode;
    EXPECT_EQ(entries[0].Authorized, std::string(mode) == "auto") << mode;
  }
}

TEST_F(StoredReportsTest, UnreadableRegistryGivesNoNginxReports) {
  // The first text does not parse; the second is valid JSON but no object. Both must leave the
  // nginx part empty without holding back the other services' reports.
  for (const std::string text : {"not json", "[1, 2]"}) {
    writeText(agent::nginxRegistryPath(), text);
    EXPECT_THAT(kinds(agent::collectServiceReports()), ElementsAre("iis:", "pfsense:")) << text;
    EXPECT_THAT(collectNginxBindings(), IsEmpty()) << text;
  }
}

}  // namespace
}  // namespace korvane::nginx
