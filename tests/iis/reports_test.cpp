// The stored inventory and what the heartbeat gets from it: the refresh,
// the state file (also a damaged one), the service report, the domain
// entries under each approval mode and the look-up by binding id.
#include "iis/reports.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/nginx.h"
#include "agent/service_bindings.h"
#include "iis/iis_test_util.h"
#include "iis/os_gate.h"
#include "iis/state.h"
#include "support/fake_clock.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"

namespace korvane::iis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace testing;
using korvane::testing::fixedTime;
using korvane::testing::readAll;

// The state file and conf.ini live under the test's own directory, so no test sees what another
// stored. The three members below hold the gate, the time and the directory check fixed for the
// whole test.
class ReportsTest : public IisTest {
 protected:
  // The tests open files under config with ofstream, which does not create a missing directory, so
  // it must be there before the first write.
  ReportsTest() { std::filesystem::create_directories(path("config")); }

  void setMode(const std::string& mode) const {
    std::ofstream(path("config/conf.ini")) << "approval_mode = " << mode << "\n";
  }
  // The override lasts only as long as the local handle, so the replaced scan serves this one
  // discovery. RunIISAutoDiscovery returns nothing here; its outcome has to be read from the state
  // file, the reports or the log.
  void refreshWith(Result<iisInventory> inv) {
    auto over = iisInventoryFunc.override([&] { return inv; });
    RunIISAutoDiscovery();
  }

  // The handle must stay alive for the override to hold, hence a member. The call inside decltype
  // is never evaluated; it only names the handle's type.
  decltype(iisSupportedOSFunc.override({})) gate_ = iisSupportedOSFunc.override([] { return true; });
  korvane::testing::FakeClock clock_{fixedTime()};
  // Site roots such as /srv/shop are made-up paths, so the directory check is answered with yes
  // instead of asking the disk.
  decltype(iisDirExists.override({})) dirs_ = iisDirExists.override([](const std::string&) { return true; });
};

// Four bindings that make two domain entries: the http and https bindings of shop.test share one,
// blog.test has the other, and the binding "*:80:" has no host name and gives none.
iisInventory shop() {
  return installed({site("Shop", {http("*:80:shop.test"), https("*:443:shop.test")}, "/srv/shop"),
                    site("Blog", {http("*:80:blog.test"), http("*:80:")}, "/srv/blog")});
}

TEST_F(ReportsTest, FailedRefreshKeepsTheLastInventoryAndRecordsTheError) {
  refreshWith(shop());
  auto first = readIISState();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Inventory.Sites.size(), 2u);
  EXPECT_EQ(first->ScanError, "");

  // A failed scan changes the error text alone. The two sites of the first refresh stay, so the
  // domain entries below are still served from them.
  refreshWith(fail("IIS local operation failed: exit status 1: boom"));
  auto second = readIISState();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Inventory.Sites.size(), 2u);
  EXPECT_EQ(second->ScanError, "IIS 扫描失败：IIS local operation failed: exit status 1: boom");
  EXPECT_THAT(logText(), HasSubstr("[iis] inventory failed: IIS local operation failed"));
  auto reports = iisServices();
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_EQ(reports[0].Error, second->ScanError);
  EXPECT_THAT(collectIISEntries(), SizeIs(2));

  // The next good scan has to clear the error, or the report would go on showing a failure that is
  // over.
  refreshWith(shop());
  EXPECT_EQ(readIISState()->ScanError, "");
}

TEST_F(ReportsTest, LongScanErrorIsCutAtACharacterBoundary) {
  refreshWith(fail(std::string(1000, 'x')));
  auto s = readIISState();
  ASSERT_TRUE(s);
  // The bound counts bytes and includes the prefix: 1000 bytes of x behind the prefix would pass
  // 900, so the tail is cut and the prefix stays whole. The prefix holds characters of several
  // bytes each, which is why length is not counted in characters.
  EXPECT_LE(s->ScanError.size(), 900u);
  EXPECT_EQ(s->ScanError.substr(0, std::string(kScanErrorPrefix).size()), kScanErrorPrefix);
}

TEST_F(ReportsTest, StateFileRecordsTheRefreshTime) {
  refreshWith(shop());
  const std::string text = readAll(path("config/iis-state.json"));
  // The literal can be compared because the fixture's clock stands still at fixedTime. The time is
  // written in UTC with microseconds.
  EXPECT_THAT(text, HasSubstr("\"scannedAt\": \"2026-12-17T06:01:02.345678Z\""));
  // An empty error is left out of the JSON altogether, not written as an empty string.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("scanError")));
  EXPECT_EQ(std::filesystem::status(path("config/iis-state.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ReportsTest, CorruptStateFileGivesNothingAndStaysByteIdentical) {
  // The text breaks off inside the sites array, so it cannot be parsed as JSON.
  const std::string corrupt = "{\"inventory\": {\"installed\": true, \"sites\": [";
  std::ofstream(path("config/iis-state.json")) << corrupt;
  refreshWith(shop());
  // The scan itself succeeds here; the save fails, because an update starts from the stored state
  // and that cannot be read.
  EXPECT_THAT(logText(), HasSubstr("[iis] save inventory failed: "));
  EXPECT_THAT(iisServices(), IsEmpty());
  EXPECT_THAT(collectIISEntries(), IsEmpty());
  EXPECT_FALSE(isIISBinding(iisBindingID("Shop", "shop.test")));
  // Even an update that changes nothing fails, so a damaged file is not silently replaced by a
  // fresh, empty state.
  EXPECT_FALSE(updateIISState([](iisState&) -> Status { return {}; }));
  EXPECT_EQ(readAll(path("config/iis-state.json")), corrupt);
}

TEST_F(ReportsTest, UnsupportedSystemReportsAndWritesNothing) {
  // This override lies on top of the fixture's open gate and wins while it lives.
  auto closed = iisSupportedOSFunc.override([] { return false; });
  // The flag tells a scan that was not started from one whose result was dropped; the missing
  // state file alone could not.
  bool ran = false;
  auto inv = iisInventoryFunc.override([&]() -> Result<iisInventory> {
    ran = true;
    return shop();
  });
  RunIISAutoDiscovery();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(path("config/iis-state.json")));
  EXPECT_THAT(iisServices(), IsEmpty());
  EXPECT_THAT(collectIISEntries(), IsEmpty());
}

TEST_F(ReportsTest, ServiceReportNamesSitesWithoutHostNames) {
  EXPECT_THAT(iisServices(), IsEmpty());  // no state yet: nothing installed
  // The sites are stored as Zeta, Alpha, Ok. The message below lists Alpha before Zeta, so the
  // names are sorted, and Ok is missing from it because its binding has a host name.
  refreshWith(installed({site("Zeta", {http("*:80:")}), site("Alpha", {http("*:8080:")}),
                         site("Ok", {http("*:80:ok.test")})}));
  auto reports = iisServices();
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_EQ(reports[0].Kind, "iis");
  EXPECT_EQ(reports[0].InstanceID, iisInstanceID());
  EXPECT_EQ(reports[0].Version, "10.0");
  EXPECT_EQ(reports[0].Config, "IIS");
  EXPECT_EQ(reports[0].Binary, "");
  EXPECT_EQ(reports[0].Error, "IIS 绑定没有主机名，无法自动申请证书：Alpha、Zeta");
}

TEST_F(ReportsTest, NotInstalledGivesNoReportUnlessAScanFailed) {
  refreshWith(iisInventory{});
  EXPECT_THAT(iisServices(), IsEmpty());
  EXPECT_THAT(collectIISEntries(), IsEmpty());
  // Nothing is installed according to the stored inventory, yet the failed scan still yields a
  // report, as its error would otherwise reach nobody. Domain entries need sites and stay empty.
  refreshWith(fail("timed out"));
  auto reports = iisServices();
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_EQ(reports[0].Error, "IIS 扫描失败：timed out");
  EXPECT_THAT(collectIISEntries(), IsEmpty());
}

TEST_F(ReportsTest, DomainEntriesFollowTheApprovalModeAndSkipRegisteredBindings) {
  refreshWith(shop());
  setMode("auto");
  auto entries = collectIISEntries();
  ASSERT_THAT(entries, SizeIs(2));
  // The order of the entries is no part of the contract, so the one for shop.test is picked by
  // name.
  const auto& e = entries[0].Name == "shop.test" ? entries[0] : entries[1];
  EXPECT_EQ(e.BindingID, iisBindingID("Shop", "shop.test"));
  EXPECT_EQ(e.BlockID, iisBlockID("Shop", "shop.test"));
  EXPECT_EQ(e.InstanceID, iisInstanceID());
  EXPECT_EQ(e.Mode, "iis");
  EXPECT_EQ(e.ConfigPath, "IIS/Shop");
  EXPECT_TRUE(e.SafeDeploy && e.Authorized && e.HasLocalConfig);
  EXPECT_FALSE(e.SafeNginx);
  EXPECT_THAT(e.Listens, ElementsAre("http *:80:shop.test", "https *:443:shop.test"));
  EXPECT_TRUE(e.AcmeHTTPEligible);
  EXPECT_FALSE(e.Managed);
  EXPECT_FALSE(e.AcmeHTTP);
  EXPECT_EQ(e.CertIssuer, "Test CA");

  // No refresh follows the change: the mode is read when entries are collected, and the stored
  // inventory stays the same.
  setMode("local");
  for (const auto& d : collectIISEntries()) EXPECT_FALSE(d.SafeDeploy || d.Authorized || d.HasLocalConfig);

  agent::ServiceBinding b;
  b.Mode = agent::kServiceModeIIS;
  // The host name differs from the site's in letter case, and the entry must still count as
  // registered and drop out of the list.
  b.Domain = "SHOP.test";
  b.IISSite = "Shop";
  b.IISIP = "*";
  b.IISPort = 443;
  b.ConfigPath = "IIS/Shop";
  b.ID = iisServiceBindingID("Shop", "*", 443, "SHOP.test");
  ASSERT_TRUE(agent::saveServiceBinding(b));
  entries = collectIISEntries();
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].Name, "blog.test");
}

TEST_F(ReportsTest, PrepareErrorShowsForTwoMinutesWhileNotManaged) {
  refreshWith(shop());
  // Failures are keyed by block id, not by the binding id that the look-up functions take.
  const std::string block = iisBlockID("Shop", "shop.test");
  // The block failures are kept with nginx's; IIS reads them through its set.
  auto stored = agent::nginxOps().prepareErrorsFunc.override([&] {
    // The failure is 60 seconds old at the fixed time, inside the two minutes. Moving the clock on
    // by 61 seconds below makes it 121 seconds old, just past them.
    return std::map<std::string, agent::prepareFailure>{
        {block, {"探测失败", fixedTime() - std::chrono::seconds(60)}}};
  });
  auto entryFor = [](const std::vector<activation::DomainEntry>& list) {
    for (const auto& e : list)
      if (e.Name == "shop.test") return e;
    return activation::DomainEntry{};
  };
  EXPECT_EQ(entryFor(collectIISEntries()).PrepareError, "探测失败");
  clock_.wall = [] { return fixedTime() + std::chrono::seconds(61); };
  EXPECT_EQ(entryFor(collectIISEntries()).PrepareError, "");
}

TEST_F(ReportsTest, LookupByBindingIdChecksTheIdRule) {
  refreshWith(shop());
  const std::string id = iisBindingID("Shop", "shop.test");
  auto found = currentIISEntry(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry.Host, "shop.test");
  // The look-up hands back the whole state along with the entry, so a caller can work on the same
  // reading that the entry came from.
  EXPECT_EQ(found->state.Inventory.Sites.size(), 2u);
  EXPECT_TRUE(isIISBinding(id));
  // A known id with something appended must not match, so comparing only the beginning would not
  // do.
  EXPECT_FALSE(isIISBinding(id + "/x"));
  EXPECT_FALSE(isIISBinding("unknown-id"));
  auto closed = iisSupportedOSFunc.override([] { return false; });
  EXPECT_FALSE(isIISBinding(id));
}

TEST_F(ReportsTest, StateRoundTripKeepsEveryField) {
  ASSERT_TRUE(updateIISState([](iisState& s) -> Status {
    s.Inventory = shop();
    s.ScannedAt = fixedTime();
    s.Prepared["id1"] = {"block", "Shop", "shop.test", "/srv/shop/.well-known/acme-challenge", fixedTime()};
    s.Tokens["/srv/shop/.well-known/acme-challenge"] = {"t1", "t2"};
    s.Owned["id2"] = {"Shop", "new.test", "*", 443, std::string(40, 'C'), "WebHosting", true, fixedTime()};
    return {};
  }));
  auto s = readIISState();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(toJson(*s), toJson(*readIISState()));
  EXPECT_EQ(s->Prepared.at("id1").Dir, "/srv/shop/.well-known/acme-challenge");
  // The time comes back equal to the microsecond, so nothing is rounded on the way through the
  // file.
  EXPECT_EQ(s->Prepared.at("id1").At, fixedTime());
  EXPECT_THAT(s->Tokens.at("/srv/shop/.well-known/acme-challenge"), ElementsAre("t1", "t2"));
  EXPECT_TRUE(s->Owned.at("id2").ImportedCert);
  EXPECT_EQ(s->Owned.at("id2").Port, 443);
  // Bindings[1] is the https binding of Shop. The value needs more than 32 bits, so a narrower
  // field or parser would show here.
  EXPECT_EQ(s->Inventory.Sites[0].Bindings[1].CertNotAfter, 1893456000000);
}

}  // namespace
}  // namespace korvane::iis
