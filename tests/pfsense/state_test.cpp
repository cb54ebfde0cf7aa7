/*
 * Checks what the agent stores about its pfSense devices and what it derives from that record. A
 * test writes a configuration in its own directory and lets RunPfSenseDiscovery scan a simulated
 * device, or plants records through updatePfSenseState, then reads the state back. pfsenseServices
 * and collectPfSenseEntries build their reports from the same state, the latter also from the
 * configuration in force at the call. Order therefore matters: configuration, then scan, then
 * reports.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "device_fixture.h"
#include "pfsense/agent_side.h"
#include "pfsense/device_ops.h"
#include "pfsense/state.h"
#include "support/file_helpers.h"
#include "util/files.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvane::testing::makeCA;
using korvane::testing::makeLeaf;
using korvane::testing::readAll;
using testing::DeviceFixture;
using testing::InTempDir;

// www_ and trustCA_ are initialised before the constructor body runs, so the body can already put
// www_.certPem on the device. No configuration is written here; the tests decide which devices
// have a section.
class PfSenseState : public ::testing::Test, public InTempDir, public DeviceFixture {
 protected:
  PfSenseState() {
    device().addCert({.refid = "ref1", .descr = "web\tsite", .crt = www_.certPem});
    device().addCert({.refid = "ca1", .descr = "CA", .type = "ca", .crt = makeCA().certPem});
    device().setHAProxy(true, {{"fe-https", "ref1", {}}});
  }
  std::string section(const std::string& name, const std::string& extra = "") {
    return "[third.pfsense." + name + "]\napi_url = " + device().url() +
           "\napi_key = test-api-key-0001\n" + extra;
  }

  korvane::testing::TestCert www_ = makeLeaf({"www.example", "example"});
  decltype(newPfSenseClient.override({})) trustCA_ =
      newPfSenseClient.override([this](const PfSenseSection& s) {
        ClientConfig c = configFor(s);
        c.VerifyTLS = s.VerifyTLS;
        return NewClient(c);
      });
};

// Three devices, three fates: gone has a record but no section and is dropped, gw has a valid
// section and is scanned, broken has a section that cannot be used, so it keeps its record and
// gains an error.
TEST_F(PfSenseState, DiscoveryPrunesRemovedDevicesAndKeepsInvalidOnes) {
  ASSERT_TRUE(updatePfSenseState([](Devices& d) {
    d["gone"].ScannedAt = "2026-01-01T00:00:00Z";
    d["broken"].Inv.Version = "2.6";
  }));
  writeConf(section("gw") + "[third.pfsense.broken]\ntransport = telnet\n");
  RunPfSenseDiscovery();
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_FALSE(state->contains("gone"));
  ASSERT_TRUE(state->contains("gw"));
  const auto& gw = state->at("gw");
  EXPECT_EQ(gw.Error, "");
  EXPECT_EQ(gw.Inv.Version, "2.7.2-RELEASE");
  ASSERT_EQ(gw.Inv.Certs.size(), 2u);
  EXPECT_EQ(gw.Inv.Certs[1].RefID, "ref1");
  const auto& broken = state->at("broken");
  EXPECT_EQ(broken.Error,
            "Invalid pfSense configuration: third.pfsense.broken: invalid transport \"telnet\" "
            "(want api or ssh)");
  EXPECT_EQ(broken.Inv.Version, "2.6");
  EXPECT_EQ(korvane::testing::modeOf(pfsenseStatePath()), 0600u);
}

TEST_F(PfSenseState, AFailedScanKeepsTheLastInventory) {
  writeConf(section("gw"));
  RunPfSenseDiscovery();
  // The first scan filled the inventory. From here the device has no REST API, so the second scan
  // fails and may only set Error, leaving the two certificates in place.
  device().setRESTInstalled(false);
  testing::CapturedLog log;
  RunPfSenseDiscovery();
  auto state = readPfSenseState();
  ASSERT_TRUE(state);
  const auto& gw = state->at("gw");
  EXPECT_EQ(gw.Error,
            "pfSense connection failed: REST API not found on pfSense; use SSH for older devices, "
            "or install pfSense-pkg-RESTAPI v2");
  EXPECT_EQ(gw.Inv.Certs.size(), 2u);
  EXPECT_THAT(log.text(), HasSubstr("[pfsense] gw: inventory failed: REST API not found"));
}

TEST_F(PfSenseState, AReplyOverTheCapIsRecordedAsTooLarge) {
  writeConf(section("gw"));
  // (16 << 20) + 1 is 16777217 bytes, one more than the 16777216 named in the error, so the case
  // sits right at the limit.
  device().script("GET", korvane::testing::kPfCertsPath,
                  korvane::testing::PfScript{.body = std::string((16u << 20) + 1, ' ')}, 3);
  RunPfSenseDiscovery();
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->at("gw").Error,
            "pfSense connection failed: pfSense reply was too large (more than 16777216 bytes)");
}

TEST_F(PfSenseState, NothingConfiguredWritesNothing) {
  RunPfSenseDiscovery();
  writeConf("[third.mirvo]\napi_url = https://m\n");
  RunPfSenseDiscovery();
  EXPECT_FALSE(std::filesystem::exists(pfsenseStatePath()));
}

TEST_F(PfSenseState, AnUnreadableStateGivesNoReportsAndIsRewrittenByTheNextScan) {
  // Malformed JSON counts as an empty state, and the next scan replaces it. A file over the size
  // limit is treated differently, see AStateFileThatCannotBeReadIsNeverRewritten.
  korvane::testing::writeAll(pfsenseStatePath(), "{not json");
  EXPECT_TRUE(pfsenseServices().empty());
  EXPECT_TRUE(collectPfSenseEntries().empty());
  writeConf(section("gw"));
  RunPfSenseDiscovery();
  EXPECT_EQ(pfsenseServices().size(), 1u);
}

TEST_F(PfSenseState, OneHostileDeviceCannotSpoilTheOthersRecords) {
  // Three connections to a device whose certificate carries an 11 MiB refid
  // would make the file larger than it may be read.
  auto hostile = anotherDevice();
  ASSERT_TRUE(hostile);
  // At 11 MiB the refid still fits in a reply under the 16 MiB cap, so the scan succeeds and the
  // limit has to act on the single certificate. The one with the overlong refid is dropped whole,
  // while the long description below is only cut, from 5000 characters to 200.
  hostile->addCert({.refid = std::string(11u << 20, 'r'), .crt = www_.certPem});
  hostile->addCert({.refid = "fine", .descr = std::string(5000, 'd'), .crt = www_.certPem});
  std::string conf = section("gw");
  for (const char* name : {"evil1", "evil2", "evil3"})
    conf += "[third.pfsense." + std::string(name) + "]\napi_url = " + hostile->url() +
            "\napi_key = test-api-key-0001\n";
  writeConf(conf);
  RunPfSenseDiscovery();
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_EQ(state->size(), 4u);
  EXPECT_EQ(state->at("gw").Inv.Certs.size(), 2u);
  const auto& evil = state->at("evil1").Inv.Certs;
  ASSERT_EQ(evil.size(), 1u);
  EXPECT_EQ(evil[0].RefID, "fine");
  EXPECT_EQ(evil[0].Descr, std::string(200, 'd'));
  EXPECT_LT(std::filesystem::file_size(pfsenseStatePath()), 64u << 10);
  EXPECT_EQ(pfsenseServices().size(), 4u);
}

TEST_F(PfSenseState, ADeviceContributesABoundedRecord) {
  auto leaf = makeLeaf({"www.example"});
  Inventory inv;
  inv.Version = std::string(100, 'v');
  for (int i = 0; i < 700; ++i) {
    CertInfo c = describeCertificate(fmt::format("ref{:03}", i), "site", "server", leaf.certPem);
    // Cutting the fields is not enough here: 64 names of 64 bytes are 4096 bytes per certificate,
    // and 700 certificates would still need 2867200 bytes, above the 1 MiB (1048576) checked
    // below. Some certificates have to go, and a warning must say so.
    c.HAProxy.assign(100, std::string(300, 'f'));
    inv.Certs.push_back(std::move(c));
  }
  // The byte 0xff never occurs in valid UTF-8, which JSON text requires, so it has to come back
  // replaced by a question mark.
  inv.Certs[0].DNSNames = {"bad\xff.example"};
  ASSERT_TRUE(updatePfSenseState([&](Devices& d) { d["big"].Inv = inv; }));
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  const Inventory& kept = state->at("big").Inv;
  EXPECT_EQ(kept.Version.size(), 64u);
  EXPECT_LT(kept.Certs.size(), 700u);
  EXPECT_GT(kept.Certs.size(), 0u);
  EXPECT_EQ(kept.Certs[0].DNSNames, std::vector<std::string>{"bad?.example"});
  EXPECT_EQ(kept.Certs[1].HAProxy.size(), 64u);
  EXPECT_EQ(kept.Certs[1].HAProxy[0].size(), 64u);
  ASSERT_FALSE(kept.Warnings.empty());
  EXPECT_THAT(kept.Warnings.back(), HasSubstr("certificates are kept"));
  EXPECT_LE(std::filesystem::file_size(pfsenseStatePath()), 1u << 20);
  writeConf("approval_mode = auto\n[third.pfsense.big]\napi_url = " + device().url() +
            "\napi_key = test-api-key-0001\n");
  EXPECT_EQ(collectPfSenseEntries().size(), kept.Certs.size());
}

TEST_F(PfSenseState, AStateFileThatCannotBeReadIsNeverRewritten) {
  // Larger than the state may be read.
  const std::string planted = "{\"devices\":{},\"pad\":\"" + std::string(33u << 20, 'x') + "\"}";
  // The planted text is well-formed JSON, so only its size stands in the way. Reading, updating
  // and scanning must each leave it alone; the unchanged length at the end shows that nothing
  // replaced it.
  korvane::testing::writeAll(pfsenseStatePath(), planted);
  EXPECT_FALSE(readPfSenseState());
  EXPECT_FALSE(updatePfSenseState([](Devices& d) { d["gw"].Inv.Version = "2.7"; }));
  writeConf(section("gw"));
  RunPfSenseDiscovery();
  EXPECT_EQ(std::filesystem::file_size(pfsenseStatePath()), planted.size());

  // A record that does not parse costs only that device.
  korvane::testing::writeAll(
      pfsenseStatePath(),
      R"({"devices":{"bad":{"inventory":{"certs":5}},"gw":{"inventory":{"version":"2.7"}}}})");
  auto state = readPfSenseState();
  ASSERT_TRUE(state) << state.error().text();
  // The number 5 where a list belongs loses the record of bad, while the file as a whole still
  // reads.
  EXPECT_FALSE(state->contains("bad"));
  EXPECT_EQ(state->at("gw").Inv.Version, "2.7");
}

// The identifiers the server keys its records by, computed the way an
// operator would check them by hand.
std::string shellDigest(const std::string& text) {
  // The text goes between single quotes in a shell command, so it must not contain one itself.
  // printf adds no newline, which would change the digest.
  std::string cmd = "printf '%s' '" + text + "' | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // If the command cannot be started, n is 0 and the result is an empty string, which then fails
  // the comparison.
  size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) ::pclose(p);
  // sha256sum prints 64 hex digits and then the file name; the first 32 digits are the identifier.
  return std::string(buf, n).substr(0, 32);
}

TEST(PfSenseIds, BindingAndBlockIdsMatchSha256sum) {
  EXPECT_EQ(pfsenseBindingID("gw", "5f1a"), shellDigest("pfsense-binding|gw|5f1a"));
  EXPECT_EQ(pfsenseBlockID("gw", "5f1a"), shellDigest("pfsense|gw|5f1a"));
  EXPECT_EQ(pfsenseBindingID("gw", "5f1a").size(), 32u);
}

TEST_F(PfSenseState, ServiceReportsCarryErrorsAndWarnings) {
  // These records cover the choice of the one Error text. d is insecure and has an error, and the
  // error wins over the TLS warning; c shows several warnings joined with a full-width semicolon.
  ASSERT_TRUE(updatePfSenseState([](Devices& d) {
    d["a"].Inv.Version = "2.7";
    d["b"].InsecureTLS = true;
    d["c"].Inv.Warnings = {"one", "two"};
    d["d"].Error = "pfSense connection failed: x";
    d["d"].InsecureTLS = true;
  }));
  auto reports = pfsenseServices();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].Kind, "pfsense");
  EXPECT_EQ(reports[0].InstanceID, "a");
  EXPECT_EQ(reports[0].Version, "2.7");
  EXPECT_EQ(reports[0].Config, "pfsense://a");
  EXPECT_EQ(reports[0].Error, "");
  EXPECT_EQ(reports[1].Error,
            "未校验 pfSense 的 HTTPS 证书（--insecure-skip-verify），内网中间人可截获 API Key");
  EXPECT_EQ(reports[2].Error, "one；two");
  EXPECT_EQ(reports[3].Error, "pfSense connection failed: x");
}

TEST_F(PfSenseState, DomainEntriesFollowTheApprovalMode) {
  writeConf("approval_mode = local\n" + section("gw") +
            "[third.pfsense.gw.targets]\nwww.example = other-ref\n");
  device().setWebGUICert("ref1");
  RunPfSenseDiscovery();
  auto entries = collectPfSenseEntries();
  ASSERT_EQ(entries.size(), 1u);  // the CA is left out
  const auto& e = entries[0];
  EXPECT_EQ(e.BindingID, pfsenseBindingID("gw", "ref1"));
  EXPECT_EQ(e.BlockID, pfsenseBlockID("gw", "ref1"));
  EXPECT_EQ(e.InstanceID, "gw");
  EXPECT_EQ(e.Mode, "pfsense");
  EXPECT_EQ(e.ConfigPath, "pfsense://gw/website");
  EXPECT_EQ(e.Name, "www.example");
  EXPECT_THAT(e.ServerNames, ElementsAre("www.example", "example"));
  EXPECT_THAT(e.Listens, ElementsAre("webGUI", "HAProxy fe-https"));
  EXPECT_EQ(e.CertIssuer, "www.example");
  // In local mode the targets must name this refid. other-ref is a different one, so the
  // certificate is listed but not authorized.
  EXPECT_FALSE(e.SafeDeploy || e.Authorized || e.HasLocalConfig);

  // Only the configuration changes from here on, without a new scan: approval is worked out at the
  // call, not stored with the inventory.
  writeConf("approval_mode = local\n" + section("gw") +
            "[third.pfsense.gw.targets]\nwww.example = ref1\n");
  EXPECT_TRUE(collectPfSenseEntries()[0].Authorized);
  writeConf("approval_mode = auto\n" + section("gw"));
  auto autoEntry = collectPfSenseEntries()[0];
  EXPECT_TRUE(autoEntry.SafeDeploy && autoEntry.Authorized && autoEntry.HasLocalConfig);
  // A device without a valid section gives no entries.
  writeConf("approval_mode = auto\n");
  EXPECT_TRUE(collectPfSenseEntries().empty());
}

}  // namespace
}  // namespace korvane::pfsense
