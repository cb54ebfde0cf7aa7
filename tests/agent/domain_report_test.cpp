/*
 * Checks how the list of local domains is put together from the entries of four service hooks and
 * the certificate records in the database. The fixture replaces the hooks with fixed lists and
 * places the store in a temporary directory, and the tests compare the collected list, order
 * included, with one built by hand. Hook entries come first, then an entry for each record whose
 * domain no authorised hook entry covers. If the store cannot be opened, the hook entries alone
 * remain.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "activation/records.h"
#include "agent/heartbeat.h"
#include "agent/ops/iis.h"
#include "agent/ops/nginx.h"
#include "agent/ops/pfsense.h"
#include "agent/ops/service_bindings.h"
#include "agent/work_dir.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "util/output.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using activation::DomainEntry;
using activation::Json;
using testing::InTempDir;

DomainEntry hookEntry(const std::string& bindingId, const std::string& name, bool authorised) {
  DomainEntry e;
  e.BindingID = bindingId;
  e.InstanceID = "inst";
  e.Mode = "https";
  e.Name = name;
  e.Authorized = authorised;
  e.SafeDeploy = authorised;
  e.ServerNames = {name};
  return e;
}

// The entry expected for a certificate record: no binding or instance, and three flags that rise
// or fall together with the domain's nginx settings.
DomainEntry recordEntry(const std::string& domain, bool safe) {
  DomainEntry e;
  e.Name = domain;
  e.Mode = "https";
  e.HasLocalConfig = true;
  e.SafeDeploy = e.SafeNginx = e.Authorized = safe;
  return e;
}

Json asJson(const std::vector<DomainEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(activation::toJson(e));
  return list;
}

class DomainReportTest : public ::testing::Test {
 protected:
  // Members are set up before this body runs, so the directory hook is already in place when the
  // store is reset. The destructor's body likewise runs before the members go, so the reset comes
  // while the temporary directory still exists.
  DomainReportTest() { db::ResetStoreForTesting(); }
  ~DomainReportTest() override { db::ResetStoreForTesting(); }

  // Returns void because ASSERT_TRUE leaves the function with a plain return. Repeated and empty
  // domains are accepted as separate records.
  static void addRecords(const std::vector<std::string>& domains) {
    for (const auto& d : domains) {
      db::Certificate c;
      c.Domain = d;
      c.Status = "有效";
      ASSERT_TRUE(db::AddCertificateToDBWrapper(c).has_value()) << d;
    }
  }

  // Comes first because dataDir_ below is computed from the current directory during construction.
  InTempDir cwd_;
  std::string dataDir_ = (fs::current_path() / ".korvane").string();
  decltype(db::dataDirectory.override({})) store_ =
      db::dataDirectory.override([this]() -> Result<std::string> { return dataDir_; });
  util::ScopedStdout quiet_{std::make_shared<util::StringWriter>()};

  std::vector<DomainEntry> nginx_ = {hookEntry("n1", "auth.test", true),
                                     hookEntry("n2", "scanned.test", false)};
  std::vector<DomainEntry> service_ = {hookEntry("s1", "svc.test", true)};
  std::vector<DomainEntry> iis_ = {hookEntry("i1", "iis.test", false)};
  std::vector<DomainEntry> pfsense_ = {hookEntry("p1", "pf.test", true)};
  // The hooks return the lists as they are at the time of the call. They are declared after those
  // lists, so they are removed before them.
  decltype(nginxOps().nginxDomainEntriesFunc.override({})) n_ =
      nginxOps().nginxDomainEntriesFunc.override([this] { return nginx_; });
  decltype(serviceOps().serviceDomainEntriesFunc.override({})) s_ =
      serviceOps().serviceDomainEntriesFunc.override([this] { return service_; });
  decltype(iisOps().iisDomainEntriesFunc.override({})) i_ =
      iisOps().iisDomainEntriesFunc.override([this] { return iis_; });
  decltype(pfsenseOps().pfsenseDomainEntriesFunc.override({})) p_ =
      pfsenseOps().pfsenseDomainEntriesFunc.override([this] { return pfsense_; });

  // "on.test" has an enabled "nginx:" section, "off.test" a disabled one and
  // "broken.test" one that does not read.
  decltype(nginxOps().nginxSettingsFunc.override({})) settings_ =
      nginxOps().nginxSettingsFunc.override(
          [](const std::string& domain) -> Result<DomainNginxSettings> {
            if (domain == "broken.test") return fail("nginx:broken.test: bad Binary");
            DomainNginxSettings s;
            // A domain without a case of its own, such as scanned.test, also reads as disabled and
            // not as an error.
            s.enabled = domain == "on.test";
            return s;
          });

  std::vector<DomainEntry> hookEntries() const {
    std::vector<DomainEntry> all = nginx_;
    all.insert(all.end(), service_.begin(), service_.end());
    all.insert(all.end(), iis_.begin(), iis_.end());
    all.insert(all.end(), pfsense_.begin(), pfsense_.end());
    return all;
  }
};

TEST_F(DomainReportTest, HookEntriesInOrderThenOneEntryPerUnnamedRecord) {
  // Ten records give six entries. The empty domain is dropped, and auth.test, svc.test and pf.test
  // are covered by authorised hook entries. scanned.test and iis.test have only unauthorised ones
  // and so appear again, and the two on.test records each keep an entry.
  addRecords({"auth.test", "scanned.test", "", "svc.test", "iis.test", "on.test", "on.test",
              "broken.test", "off.test", "pf.test"});

  auto expected = hookEntries();
  for (auto e : {recordEntry("scanned.test", false), recordEntry("iis.test", false),
                 recordEntry("on.test", true), recordEntry("on.test", true),
                 recordEntry("broken.test", false), recordEntry("off.test", false)})
    expected.push_back(e);
  // Compared as indented text, so that a mismatch is shown line by line.
  EXPECT_EQ(asJson(collectLocalDomains()).dump(1), asJson(expected).dump(1));
}

TEST_F(DomainReportTest, UnavailableStoreLeavesTheHookEntries) {
  addRecords({"scanned.test", "on.test"});
  // Drops the store that addRecords opened, so the next use has to ask for the directory again and
  // meets the failing hook.
  db::ResetStoreForTesting();
  auto noHome = db::dataDirectory.override(
      []() -> Result<std::string> { return fail("home directory unknown"); });
  EXPECT_EQ(asJson(collectLocalDomains()), asJson(hookEntries()));
}

}  // namespace
}  // namespace korvane::agent
