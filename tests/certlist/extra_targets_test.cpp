// The pfSense targets of a certificate-list domain, deployed through the
// engine's pfSense operations against the REST double over HTTPS; the
// reload state lands in the local store's configuration table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ops/pfsense.h"
#include "certlist/extra_targets.h"
#include "certlist_fixture.h"
#include "db/database.h"
#include "pfsense/device_fixture.h"
#include "pfsense/device_ops.h"
#include "pfsense/list_targets.h"
#include "pfsense/rest.h"
#include "util/files.h"

namespace korvane::certlist::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Joins the local store's fixture with the REST double, so that a dispatch runs from the written
// configuration to the device's certificate and the stored reload state. The members are built
// before SetUp runs, which is why it can already use old_, and the override objects stay in force
// until the test object is destroyed.
class ExtraTargetsTest : public CertListTest, public pfsense::testing::DeviceFixture {
 protected:
  void SetUp() override {
    CertListTest::SetUp();
    device().addCert({.refid = "ref1", .crt = old_.certPem});
  }
  // Each section points at the same double, so gw and edge differ only in name and targets. The
  // text ends in a newline, so a targets section can follow it directly.
  std::string deviceSection(const std::string& name) {
    return "[third.pfsense." + name + "]\napi_url = " + device().url() +
           "\napi_key = test-api-key-0001\nhaproxy_reload = false\n";
  }

  // Both leaves carry the same name but are generated separately; comparing their PEM texts shows
  // whether the device's certificate was replaced.
  korvane::testing::TestCert old_ = korvane::testing::makeLeaf({"www.example"});
  korvane::testing::TestCert fresh_ = korvane::testing::makeLeaf({"www.example"});
  // decltype does not evaluate its operand: it only names the type override returns, and no
  // override is made there.
  decltype(pfsense::newPfSenseClient.override({})) trustCA_ = trustingClients();
  decltype(agent::pfsenseOps().loadListTargetsFunc.override({})) load_ =
      agent::pfsenseOps().loadListTargetsFunc.override(pfsense::loadListTargets);
  decltype(agent::pfsenseOps().deployListTargetFunc.override({})) deploy_ =
      agent::pfsenseOps().deployListTargetFunc.override(pfsense::deployListTarget);
};

TEST_F(ExtraTargetsTest, EachTargetIsDeployedAndFailuresCarryTheirReasonCode) {
  writeConfig("", deviceSection("gw") + "[third.pfsense.gw.targets]\nwww.example = ref1\n" +
                      deviceSection("edge") +
                      "[third.pfsense.edge.targets]\nwww.example = missing\nother.example = ref1\n");
  auto failed = dispatchExtraTargets("www.example", fresh_.certPem, fresh_.keyPem);

  EXPECT_EQ(device().cert("ref1")->crt, fresh_.certPem);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].TargetType, "pfsense");
  EXPECT_EQ(failed[0].TargetName, "edge");
  EXPECT_EQ(failed[0].RefID, "missing");
  EXPECT_EQ(failed[0].ReasonCode, "pfsense_refid_not_found");
  EXPECT_THAT(out_->text(), HasSubstr("pfSense gw/ref1: deploy OK\n"));
  EXPECT_THAT(out_->text(), HasSubstr("pfSense edge/missing: "));
  // The reload state of the deployed certificate is kept in the local store.
  storeStateAdapter store;
  auto state = store.Get(pfsense::reloadStateKey("gw", "ref1"));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_THAT(*state, HasSubstr(util::certificateFingerprint(fresh_.cert.get())));
  EXPECT_THAT(out_->text(), ::testing::Not(HasSubstr("PRIVATE KEY")));
}

// The targets section has no matching [third.pfsense.gone] section, so loading the list fails
// before a target is known. The single failure therefore has a fixed name and an empty RefID, and
// the device keeps its old certificate.
TEST_F(ExtraTargetsTest, AnUnreadableTargetListIsOneUnreachableFailure) {
  writeConfig("", "[third.pfsense.gone.targets]\nwww.example = ref1\n");
  auto failed = dispatchExtraTargets("www.example", fresh_.certPem, fresh_.keyPem);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].TargetName, "(config-load)");
  EXPECT_EQ(failed[0].RefID, "");
  EXPECT_EQ(failed[0].ReasonCode, "pfsense_unreachable");
  EXPECT_THAT(out_->text(), HasSubstr("dispatchExtraTargets: "));
  EXPECT_EQ(device().cert("ref1")->crt, old_.certPem);
}

TEST_F(ExtraTargetsTest, ADomainWithoutTargetsDeploysNothing) {
  writeConfig("", deviceSection("gw") + "[third.pfsense.gw.targets]\nother.example = ref1\n");
  EXPECT_THAT(dispatchExtraTargets("www.example", fresh_.certPem, fresh_.keyPem), IsEmpty());
  // Checks that the device is not even contacted, which an unchanged certificate alone would not
  // show.
  EXPECT_THAT(device().requests(), IsEmpty());
}

}  // namespace
}  // namespace korvane::certlist::testing
