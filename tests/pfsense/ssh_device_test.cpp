// The device program over SSH against the stand-in device: inventory, and
// deployments checked on a real haproxy with openssl s_client.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_fixture.h"
#include "pfsense/connections.h"
#include "pfsense/errors.h"
#include "pfsense/ssh/ssh_remote.h"
#include "support/cert_factory.h"
#include "support/pfsense/ssh_rig.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/token.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using korvane::testing::freeLoopbackPort;
using korvane::testing::makeCA;
using korvane::testing::makeLeaf;
using korvane::testing::shellOutput;
using korvane::testing::SSHRig;
using korvane::testing::TestCert;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::vector<std::string> kNames = {"www.example.test", "example.test"};

class SSHDevice : public ::testing::Test, public testing::InTempDir {
 protected:
  SSHDevice() : ca_(makeCA("Device CA")), old_(makeLeaf(kNames, &ca_)), gui_(makeLeaf({"fw.test"})) {}

  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.sshdLog();
    auto key = EnsurePfSenseSSHKey("gw", false);
    ASSERT_TRUE(key) << key.error().text();
    rig_.authorize(key->publicLine);
    port_ = freeLoopbackPort();
    writeConfig(baseConfig());
  }

  json baseConfig() const {
    json fe = {{"name", "fe1"}, {"status", "active"}, {"ssloffloadcert", "ref1"},
               {"ha_certificates", {{"item", {{{"ssl_certificate", "ref1"}}}}}},
               {"listen", {{{"addr", "127.0.0.1"}, {"port", std::to_string(port_)}, {"ssl", "yes"}}}}};
    json off = {{"name", "fe-off"}, {"status", "disabled"}, {"ssloffloadcert", "ref1"}};
    return {{"revision", {{"time", "100"}}},
            {"system", {{"webgui", {{"ssl-certref", "ref2"}}}}},
            {"ca", {entry("ca1", "Device CA", ca_.certPem, "")}},
            {"cert", {entry("ref1", "site", old_.certPem, old_.keyPem, "ca1"),
                      entry("ref2", "webgui", gui_.certPem, gui_.keyPem)}},
            {"installedpackages",
             {{"package", {{{"name", "haproxy"}, {"version", "0.61_4"}}}},
              {"haproxy", {{"enable", "yes"}, {"ha_backends", {{"item", {fe, off}}}}}}}}};
  }
  static json entry(const std::string& refid, const std::string& descr, const std::string& crt,
                    const std::string& key, const std::string& caref = "") {
    json e = {{"refid", refid}, {"descr", descr}, {"type", "server"}, {"crt", util::base64Encode(crt)}};
    if (!key.empty()) e["prv"] = util::base64Encode(key);
    if (!caref.empty()) e["caref"] = caref;
    return e;
  }
  void writeConfig(const json& c) const { rig_.writeFile("conf/config.json", c.dump()); }
  json config() const { return json::parse(rig_.readFile("conf/config.json")); }
  std::string storedCert(const std::string& refid) const {
    const json all = config();
    for (const auto& c : all["cert"])
      if (c["refid"] == refid) return *util::base64Decode(c["crt"].get<std::string>());
    return "";
  }

  SSHSettings settings() const {
    return SSHSettings{rig_.address(), rig_.user(), PfSenseSSHKeyPath("gw"), rig_.hostKeyPin()};
  }
  Context ctx() const { return Context().withTimeout(std::chrono::seconds(60)); }
  Result<Deployed> deploy(const TestCert& leaf, bool reload = true, std::string expect = "") {
    return DeploySSH(ctx(), store_, settings(),
                     {"gw", "ref1", reload, expect, leaf.chainPem(ca_), leaf.keyPem});
  }
  // What haproxy serves on the frontend, as openssl s_client sees it.
  std::string served() const {
    std::string out = shellOutput("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(port_) +
                                  " -servername www.example.test 2>/dev/null | openssl x509 "
                                  "-noout -fingerprint -sha256 2>/dev/null");
    auto eq = out.find('=');
    if (eq == std::string::npos) return "";
    std::string hex;
    for (char c : out.substr(eq + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
  }
  static std::string fp(const TestCert& c) { return util::certificateFingerprint(c.cert.get()); }
  static const RemoteError* remote(const Error& e) { return e.find<RemoteError>(); }

  SSHRig rig_;
  TestCert ca_, old_, gui_;
  int port_ = 0;
  testing::MemoryStore store_;
};

TEST_F(SSHDevice, InventoryListsTheStandInsCertificatesFrontendsAndWarnings) {
  rig_.writeFile("var/run/haproxy.conf.dirty", "");
  auto c = baseConfig();
  c["installedpackages"]["haproxy"]["enablesync"] = "yes";
  writeConfig(c);
  rig_.writeFile("root/brisval/tx-ref9.json", "{}");
  auto inv = DiscoverSSH(ctx(), settings());
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->Version, "2.4.4-RELEASE-p3");
  EXPECT_TRUE(inv->HAProxy);
  ASSERT_EQ(inv->Certs.size(), 2u);
  EXPECT_EQ(inv->Certs[0].RefID, "ref1");
  EXPECT_EQ(inv->Certs[0].Fingerprint, fp(old_));
  EXPECT_EQ(inv->Certs[0].HAProxy, (std::vector<std::string>{"fe1", "fe-off (disabled)"}));
  EXPECT_EQ(inv->Certs[0].Blocked, "");
  EXPECT_EQ(inv->Certs[1].Descr, "webgui");
  EXPECT_TRUE(inv->Certs[1].WebGUI);
  EXPECT_EQ(inv->Certs[1].Blocked,
            "Certificate is also used by webGUI; SSH deployment supports certificates used "
            "exclusively by HAProxy");
  EXPECT_EQ(inv->Warnings,
            (std::vector<std::string>{
                "HAProxy has pending changes; apply or discard them on pfSense before deployment",
                "Unfinished deployment transactions on pfSense (ref9); reconcile manually before "
                "removing /root/brisval/tx-*.json",
                "HAProxy configuration sync is enabled; certificate updates will sync to the peer "
                "pfSense"}));
  EXPECT_EQ(std::filesystem::status(rig_.file("root/brisval")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
}

TEST_F(SSHDevice, ADeploymentIsServedByHAProxy) {
  auto next = makeLeaf(kNames, &ca_);
  auto done = deploy(next, true, fp(old_));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->changed);
  EXPECT_TRUE(done->served);
  EXPECT_EQ(served(), fp(next));
  // Stored as the leaf alone, with the device's CA referenced.
  EXPECT_EQ(storedCert("ref1"), next.certPem);
  EXPECT_FALSE(std::filesystem::exists(rig_.file("root/brisval/tx-ref1.json")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig_.file("root/brisval/backups")),
                          std::filesystem::directory_iterator()),
            1);
  // No check directory with the new key stays behind.
  for (const auto& e : std::filesystem::directory_iterator(rig_.file("root/brisval")))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("check-")));
  auto again = deploy(next);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->changed);
}

TEST_F(SSHDevice, AFailedReloadRestoresTheServedCertificate) {
  auto first = makeLeaf(kNames, &ca_);
  ASSERT_TRUE(deploy(first)) << rig_.readFile("var/write_config.log");
  ASSERT_EQ(served(), fp(first));
  rig_.writeFile("inject/apply", "2");
  auto next = makeLeaf(kNames, &ca_);
  auto failed = deploy(next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "pfsense_reload_failed");
  ASSERT_NE(remote(failed.error()), nullptr);
  EXPECT_TRUE(remote(failed.error())->RolledBack);
  EXPECT_EQ(remote(failed.error())->Message, "HAProxy check or reload failed: injected reload failure");
  EXPECT_EQ(served(), fp(first));
  EXPECT_EQ(storedCert("ref1"), first.certPem);
  // Remembered, so that the same certificate is applied again next time.
  EXPECT_THAT(store_.values()[reloadStateKey("gw", "ref1")], HasSubstr("\"reload_ok\":false"));
}

TEST_F(SSHDevice, AFailedRollbackLeavesTheJournalForReconciliation) {
  auto first = makeLeaf(kNames, &ca_);
  ASSERT_TRUE(deploy(first));
  rig_.writeFile("inject/apply", "2 3");
  auto failed = deploy(makeLeaf(kNames, &ca_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(Reason(failed.error()), "pfsense_rollback_failed");
  EXPECT_THAT(remote(failed.error())->Message,
              HasSubstr("; rollback failed: previous certificate restored in the store but HAProxy "
                        "reload failed: injected reload failure"));
  EXPECT_TRUE(std::filesystem::exists(rig_.file("root/brisval/tx-ref1.json")));
  auto inv = DiscoverSSH(ctx(), settings());
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_THAT(inv->Warnings, ::testing::Contains(HasSubstr("Unfinished deployment transactions on pfSense (ref1)")));
  auto blocked = deploy(makeLeaf(kNames, &ca_));
  EXPECT_EQ(Reason(blocked.error()), "pfsense_reconcile_required");
}

TEST_F(SSHDevice, RefusalsBeforeAnyWrite) {
  auto c = baseConfig();
  writeConfig(c);
  auto other = deploy(makeLeaf(kNames, &ca_), true, std::string(64, 'a'));
  EXPECT_EQ(Reason(other.error()), "pfsense_config_changed");
  auto dropped = deploy(makeLeaf({"www.example.test"}, &ca_));
  EXPECT_EQ(Reason(dropped.error()), "pfsense_names_dropped");
  EXPECT_EQ(remote(dropped.error())->Names, std::vector<std::string>{"example.test"});
  EXPECT_EQ(Describe(dropped.error()),
            "New certificate omits existing domains; stopped without changes to prevent loss of "
            "certificate coverage: example.test");
  EXPECT_EQ(rig_.readFile("var/write_config.log"), "");
  EXPECT_EQ(storedCert("ref1"), old_.certPem);
}

TEST_F(SSHDevice, AnAgentGoneMidDeploymentLeavesTheDeviceConsistent) {
  auto first = makeLeaf(kNames, &ca_);
  ASSERT_TRUE(deploy(first));
  rig_.writeFile("inject/apply_delay", "2");
  platform::CancelToken token;
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    token.cancel();
  });
  auto next = makeLeaf(kNames, &ca_);
  auto gone = DeploySSH(Context(token), store_, settings(),
                        {"gw", "ref1", true, "", next.chainPem(ca_), next.keyPem});
  stop.join();
  ASSERT_FALSE(gone);
  // The device finishes on its own: no journal, and what it stores it serves.
  ASSERT_TRUE(korvane::testing::waitUntil(
      [&] { return !std::filesystem::exists(rig_.file("root/brisval/tx-ref1.json")) &&
                   served() == sha256OfCRT(storedCert("ref1")); },
      std::chrono::seconds(20)));
  rig_.writeFile("inject/apply_delay", "0");
  auto inv = DiscoverSSH(ctx(), settings());
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->Warnings.empty());
}

}  // namespace
}  // namespace korvane::pfsense
