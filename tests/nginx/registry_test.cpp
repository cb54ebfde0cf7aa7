// The binding registry: its file, its readers and writers, scan records,
// the lookups, and writers in several processes at once.
#include "nginx/discovery/registry.h"
#include "support/fake_clock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/work_dir.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry_lookup.h"
#include "nginx/discovery/site_scan.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"
#include "support/nginx_instance.h"

namespace korvane::nginx {
namespace {

using agent::testing::InTempDir;
using agent::testing::readText;
using agent::testing::writeText;
using korvane::testing::fixedTime;
using korvane::testing::modeOf;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The path is relative, so it resolves inside the temporary working directory that the fixture
// enters. The lock file sits beside it under the same name plus ".lock".
constexpr const char* kFile = "config/nginx-bindings.json";

// The order is binary, config, prefix, verify address. No test creates these paths; they are
// stored, hashed into ids and compared as text.
const NginxSettings kA{"/n/sbin/nginx", "/n/conf/nginx.conf", "/n", "127.0.0.1:443"};

// The instance id is derived from the same settings the binding stores, so the two agree for
// whichever installation a test passes in.
NginxBinding binding(const std::string& id, const std::string& domain, bool autoApproved = false,
                     const NginxSettings& s = kA) {
  NginxBinding b;
  b.ID = id;
  b.Domain = domain;
  b.InstanceID = nginxInstanceID(s);
  b.Mode = "https";
  b.ConfigPath = s.Config;
  b.Settings = s;
  b.CertPath = "/n/certs/" + domain + ".pem";
  b.KeyPath = "/n/certs/" + domain + ".key";
  b.AuthorizedAt = fixedTime();
  b.Auto = autoApproved;
  return b;
}

// The offsets and the hash are set to non-empty values on purpose: the round trip test can then
// see that the file drops them from the site, and the rescan test that a live scan returns them.
NginxSite site(const std::string& bindingId, const std::string& domain, const NginxSettings& s = kA) {
  NginxSite out;
  out.BindingID = bindingId;
  out.InstanceID = nginxInstanceID(s);
  out.Domain = domain;
  out.ServerNames = {domain};
  out.Mode = "http";
  out.ConfigPath = s.Config;
  // The domain is not an input here, so two sites built from the same settings share one block id.
  // Tell sites apart by BindingID or Domain.
  out.BlockID = nginxBlockID(out.InstanceID, s.Config, 1);
  out.BlockStart = 3;
  out.BlockOpen = 10;
  out.BlockEnd = 40;
  out.SourceHash = "hash-of-" + domain;
  return out;
}

// Keys come out in the map's own order, and the ElementsAre checks on this result depend on that
// order as well as on the content.
std::vector<std::string> keysOf(const nginxRegistry& r) {
  std::vector<std::string> out;
  for (const auto& [id, rec] : r.Scans) out.push_back(id);
  return out;
}

// A failed read is recorded as a non-fatal failure and yields an empty registry, so the test
// carries on. Later lookups with at() then find no key.
nginxRegistry mustRead() {
  auto r = readNginxRegistry();
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(nginxRegistry{});
}

class RegistryTest : public ::testing::Test {
 protected:
  // Gives each test its own working directory. Without it the relative registry path would be
  // shared, and records from one test would show up in the next.
  InTempDir cwd_;
  // Pins the clock to fixedTime(), which lets tests compare stored scan times for equality.
  korvane::testing::FakeClock clock_{[] { return fixedTime(); }};
};

TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
  auto r = readNginxRegistry();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Instances.empty() && r->Bindings.empty() && r->Scans.empty());
  // The result has two layers: the outer one says whether the registry could be read, the inner
  // optional whether a binding matched. A missing file gives success outside and nothing inside.
  auto found = findNginxBinding("a.test", "");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_FALSE(locallyAuthorized("x"));
}

TEST_F(RegistryTest, NullMapsReadAsEmpty) {
  // An explicit null differs from an absent key and from a wrong type. It has to read as an empty
  // map, and the save that follows must be able to add a record to it.
  writeText(kFile, R"({"instances": null, "bindings": null, "scans": null, "services": null})");
  auto r = readNginxRegistry();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Bindings.empty());
  ASSERT_TRUE(saveNginxBinding(binding("b1", "a.test")));
  EXPECT_EQ(mustRead().Bindings.size(), 1u);
}

// Writers must read the old registry before replacing it. If a failed read were treated as an
// empty registry, the next save would wipe out the user's bindings, hence the byte comparison
// after all the calls.
TEST_F(RegistryTest, UnreadableFileFailsEveryCallerAndStaysByteIdentical) {
  // In order: text that is no JSON, an array where a map belongs, a number for a string, a time
  // that does not parse, and a string for a boolean. One bad field deep in a record is enough to
  // fail the whole read.
  const std::vector<std::string> bad = {
      "{not json",
      R"({"bindings": []})",
      R"({"instances": {"i": {"Binary": 5}}})",
      R"({"scans": {"x": {"site": {}, "scannedAt": "yesterday"}}})",
      R"({"bindings": {"b": {"id": "b", "auto": "yes"}}})",
  };
  for (const auto& text : bad) {
    writeText(kFile, text);
    EXPECT_FALSE(saveNginxBinding(binding("b1", "a.test"))) << text;
    EXPECT_FALSE(rememberNginxScan(kA, {site("s1", "a.test")})) << text;
    // Even a change that does nothing has to fail, because the read comes before the callback's
    // result can matter.
    EXPECT_FALSE(updateNginxRegistry([](nginxRegistry&) -> Status { return {}; })) << text;
    EXPECT_FALSE(findNginxBinding("a.test", "")) << text;
    EXPECT_FALSE(scannedSite("s1")) << text;
    // The last text does contain a binding "b", but an unreadable record must not count as local
    // authorisation.
    EXPECT_FALSE(locallyAuthorized("b")) << text;
    EXPECT_EQ(readText(kFile), text);
  }
}

TEST_F(RegistryTest, PrivateFileInPrivateDirectory) {
  ASSERT_TRUE(saveNginxBinding(binding("b1", "a.test")));
  // Owner bits alone are set: 0700 lets the owner enter the directory, 0600 lets the owner read
  // and write. The lock file follows the same rule as the registry.
  EXPECT_EQ(modeOf("config"), 0700u);
  EXPECT_EQ(modeOf(kFile), 0600u);
  EXPECT_EQ(modeOf(std::string(kFile) + ".lock"), 0600u);
}

TEST_F(RegistryTest, FileLayoutAndRoundTrip) {
  NginxBinding b = binding("b2", "b.test", /*autoApproved=*/true);
  b.Mode = "http";
  b.Managed = true;
  // The keys are deliberately not in alphabetical order. Sorting would give after, before, id, so
  // the later dump comparison shows that a plan keeps its own key order.
  b.Plan = ordered_json::parse(R"({"id": "p1", "after": "x", "before": "y"})");
  ASSERT_TRUE(saveNginxBinding(binding("b1", "a.test")));
  ASSERT_TRUE(saveNginxBinding(b));
  ASSERT_TRUE(rememberNginxScan(kA, {site("s2", "b.test"), site("s1", "a.test")}));
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Services.push_back({"nginx", "i", "1.22.1", "/n/sbin/nginx", "/n/conf/nginx.conf", "/n", ""});
    r.PrepareErrors["blk"] = {"准备 HTTP 验证失败", fixedTime()};
    return {};
  }));

  // Parsing into ordered_json keeps the order of the file. The default json type sorts its keys
  // and would hide a change of layout.
  const auto raw = ordered_json::parse(readText(kFile));
  std::vector<std::string> top;
  for (const auto& [k, v] : raw.items()) top.push_back(k);
  EXPECT_THAT(top, ElementsAre("instances", "bindings", "scans", "services", "prepareErrors"));
  std::vector<std::string> ids;
  for (const auto& [k, v] : raw["bindings"].items()) ids.push_back(k);
  EXPECT_THAT(ids, ElementsAre("b1", "b2"));
  std::vector<std::string> fields;
  for (const auto& [k, v] : raw["bindings"]["b2"].items()) fields.push_back(k);
  EXPECT_THAT(fields, ElementsAre("id", "domain", "instanceId", "mode", "configPath", "settings",
                                  "certPath", "keyPath", "plan", "authorizedAt", "managed", "auto"));
  // An absent plan and a false auto flag are left out of the file, not written as null or false.
  EXPECT_FALSE(raw["bindings"]["b1"].contains("plan"));
  EXPECT_FALSE(raw["bindings"]["b1"].contains("auto"));
  EXPECT_EQ(raw["bindings"]["b2"]["authorizedAt"], "2026-12-17T06:01:02.345678Z");
  EXPECT_EQ(raw["bindings"]["b2"]["plan"].dump(), R"({"id":"p1","after":"x","before":"y"})");
  EXPECT_EQ(raw["bindings"]["b2"]["settings"].dump(),
            R"({"Binary":"/n/sbin/nginx","Config":"/n/conf/nginx.conf","Prefix":"/n","VerifyAddress":"127.0.0.1:443"})");
  const auto& scan = raw["scans"]["s1"];
  EXPECT_EQ(scan["sourceHash"], "hash-of-a.test");
  EXPECT_EQ(scan["scannedAt"], "2026-12-17T06:01:02.345678Z");
  // The hash is stored once, on the scan record beside scannedAt, and not a second time inside the
  // site.
  EXPECT_FALSE(scan["site"].contains("sourceHash"));
  // Eighteen characters cover the opening brace, the newline, two spaces of indent and the first
  // key up to its brace, which pins both the indent width and the leading key.
  EXPECT_EQ(readText(kFile).substr(0, 18), "{\n  \"instances\": {");

  nginxRegistry r = mustRead();
  EXPECT_EQ(r.Bindings.at("b2").Plan->dump(), b.Plan->dump());
  EXPECT_TRUE(r.Bindings.at("b2").Auto && r.Bindings.at("b2").Managed);
  EXPECT_EQ(r.Bindings.at("b2").AuthorizedAt, fixedTime());
  NginxSite stored = site("s1", "a.test");
  // Block offsets and the hash inside the site do not survive storage, so the expected value has
  // them cleared. Code that needs them has to take them from a new scan, as freshSite does.
  stored.BlockStart = stored.BlockOpen = stored.BlockEnd = 0;
  stored.SourceHash.clear();
  EXPECT_EQ(r.Scans.at("s1").Site, stored);
  EXPECT_EQ(r.Scans.at("s1").ScannedAt, fixedTime());
  EXPECT_EQ(r.Services.at(0).Version, "1.22.1");
  EXPECT_EQ(r.PrepareErrors.at("blk").At, fixedTime());

  // Written again unchanged, the file is the same text.
  const std::string before = readText(kFile);
  // A rewrite without changes must not reorder keys, drop fields or add a timestamp.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry&) -> Status { return {}; }));
  EXPECT_EQ(readText(kFile), before);
}

// A newer agent's keys, anywhere in the file, outlive this build's changes.
TEST_F(RegistryTest, UnknownKeysSurviveAChange) {
  NginxBinding b1 = binding("b1", "a.test");
  b1.Plan = ordered_json::parse(R"({"id": "p1"})");
  ASSERT_TRUE(saveNginxBinding(b1));
  ASSERT_TRUE(saveNginxBinding(binding("b2", "b.test")));
  ASSERT_TRUE(rememberNginxScan(kA, {site("s1", "a.test")}));
  const std::string instance = nginxInstanceID(kA);
  auto raw = ordered_json::parse(readText(kFile));
  // One foreign key is planted at each nesting level: the top, a binding, its settings, an
  // instance, a scan record and the site within it. A merge that stops at the first level would
  // lose the inner ones.
  raw["future"] = {{"k", 1}};
  raw["bindings"]["b1"]["future"] = "binding";
  raw["bindings"]["b1"]["settings"]["Future"] = "settings";
  raw["instances"][instance]["Future"] = "instance";
  raw["scans"]["s1"]["future"] = "scan";
  raw["scans"]["s1"]["site"]["future"] = "site";
  writeText(kFile, raw.dump(2));

  // The rescan replaces the record s1 with a freshly built one, so its foreign keys survive only
  // if old and new records are matched by id and merged.
  ASSERT_TRUE(rememberNginxScan(kA, {site("s1", "a.test"), site("s2", "b.test")}));
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    // Merging must not undo deletions: the erased binding stays gone, and so does the plan, which
    // is a known field and not a foreign key.
    r.Bindings.erase("b2");
    r.Bindings.at("b1").Mode = "http";
    r.Bindings.at("b1").Plan.reset();
    return {};
  }));

  const auto after = ordered_json::parse(readText(kFile));
  EXPECT_EQ(after["future"], raw["future"]);
  const auto& b = after["bindings"]["b1"];
  EXPECT_EQ(b["future"], "binding");
  EXPECT_EQ(b["settings"]["Future"], "settings");
  EXPECT_EQ(b["mode"], "http");
  EXPECT_FALSE(b.contains("plan")) << "a field this build knows and dropped stays dropped";
  EXPECT_FALSE(after["bindings"].contains("b2"));
  EXPECT_EQ(after["instances"][instance]["Future"], "instance");
  EXPECT_EQ(after["scans"]["s1"]["future"], "scan");
  EXPECT_EQ(after["scans"]["s1"]["site"]["future"], "site");
  EXPECT_TRUE(after["scans"].contains("s2"));
  EXPECT_EQ(mustRead().Bindings.at("b1").Mode, "http");
}

// Maps of many records are merged through an index rather than scanned.
TEST_F(RegistryTest, UnknownKeysSurviveInMapsOfManyRecords) {
  std::vector<NginxSite> sites;
  for (int i = 0; i < 40; ++i) sites.push_back(site("s" + std::to_string(i), "a.test"));
  ASSERT_TRUE(rememberNginxScan(kA, sites));
  auto raw = ordered_json::parse(readText(kFile));
  // Picks both ends and a middle element of the list as built. The value stored is the index
  // itself, so a key merged into the wrong record would show.
  for (int i : {0, 17, 39}) {
    raw["scans"]["s" + std::to_string(i)]["future"] = i;
    raw["scans"]["s" + std::to_string(i)]["site"]["future"] = "site";
  }
  writeText(kFile, raw.dump(2));

  sites.push_back(site("s40", "b.test"));
  ASSERT_TRUE(rememberNginxScan(kA, sites));
  const auto after = ordered_json::parse(readText(kFile));
  ASSERT_EQ(after["scans"].size(), 41u);
  for (int i : {0, 17, 39}) {
    EXPECT_EQ(after["scans"]["s" + std::to_string(i)]["future"], i);
    EXPECT_EQ(after["scans"]["s" + std::to_string(i)]["site"]["future"], "site");
  }
  // s1 had no foreign key before and s40 is new, so neither may pick one up from another record.
  EXPECT_FALSE(after["scans"]["s1"].contains("future"));
  EXPECT_FALSE(after["scans"]["s40"].contains("future"));
}

TEST_F(RegistryTest, ApprovalPurgeKeepsTheFileReadable) {
  ASSERT_TRUE(saveNginxBinding(binding("b1", "a.test")));
  ASSERT_TRUE(saveNginxBinding(binding("b2", "b.test", /*autoApproved=*/true)));
  ASSERT_TRUE(rememberNginxScan(kA, {site("s1", "a.test")}));
  // The purge lives in the agent code and edits the same file. It has to remove b2, approved
  // automatically, keep b1 and the scan, and leave a file this reader still accepts.
  ASSERT_TRUE(agent::purgeAutoBindings());
  nginxRegistry r = mustRead();
  EXPECT_EQ(r.Bindings.size(), 1u);
  EXPECT_TRUE(r.Bindings.contains("b1"));
  EXPECT_EQ(r.Scans.size(), 1u);
}

// Domains match with exact case: "shop.a.test" finds nothing while "Shop.A.TEST" finds b3. Without
// an id, no match is a success with no binding, and two matches are an error. With an id, the
// binding must also belong to the domain, so b3 is refused for a.test.
TEST_F(RegistryTest, FindingADomainsBinding) {
  ASSERT_TRUE(saveNginxBinding(binding("b1", "a.test")));
  ASSERT_TRUE(saveNginxBinding(binding("b2", "a.test")));
  ASSERT_TRUE(saveNginxBinding(binding("b3", "Shop.A.TEST")));
  struct Case {
    std::string domain, id, found, error;
  };
  const std::vector<Case> cases = {
      {"a.test", "", "", kMultipleBindings},
      {"a.test", "b2", "b2", ""},
      {"a.test", "b3", "", kBindingNotAuthorized},
      {"shop.a.test", "", "", ""},
      {"Shop.A.TEST", "", "b3", ""},
      {"none.test", "b1", "", kBindingNotAuthorized},
  };
  for (const auto& c : cases) {
    auto found = findNginxBinding(c.domain, c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.domain << " " << c.id;
      EXPECT_EQ(found.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    // An empty expected id stands for success without a binding, which keeps that outcome apart
    // from the error rows handled above.
    EXPECT_EQ(found->has_value() ? (*found)->ID : "", c.found) << c.domain << " " << c.id;
  }
}

TEST_F(RegistryTest, ScanOfOneInstallationReplacesItsOtherIdsRecords) {
  NginxSettings trailing = kA;
  trailing.Prefix = "/n/";
  NginxSettings other = kA;
  other.Config = "/n/conf/other.conf";
  // The trailing slash changes the id but not the installation. These checks state the
  // precondition; without it the replacement below would prove nothing.
  ASSERT_NE(nginxInstanceID(kA), nginxInstanceID(trailing));
  ASSERT_TRUE(sameNginxInstall(kA, trailing));
  ASSERT_FALSE(sameNginxInstall(kA, other));

  ASSERT_TRUE(rememberNginxScan(kA, {site("a1", "a.test"), site("a2", "b.test")}));
  ASSERT_TRUE(rememberNginxScan(other, {site("o1", "o.test", other)}));
  ASSERT_TRUE(rememberNginxScan(trailing, {site("t1", "a.test", trailing)}));
  nginxRegistry r = mustRead();
  // The scan under the trailing-slash id drops a1 and a2, recorded under the other id of the same
  // installation, while o1 stays. Instances are not pruned: three ids were scanned and three
  // remain.
  EXPECT_THAT(keysOf(r), ElementsAre("o1", "t1"));
  EXPECT_EQ(r.Instances.size(), 3u);

  // A rescan that finds nothing removes the instance's records.
  ASSERT_TRUE(rememberNginxScan(other, {}));
  EXPECT_THAT(keysOf(mustRead()), ElementsAre("t1"));
}

TEST_F(RegistryTest, CanonicalSettings) {
  NginxSettings p1 = kA, p2 = kA;
  p1.Prefix = "/n/";
  p1.VerifyAddress = "";
  p2.Prefix = "/n/./";
  p2.VerifyAddress = "127.0.0.1:8443";
  NginxSettings located = kA;
  located.Prefix = "/elsewhere";
  located.VerifyAddress = "127.0.0.1:443";
  const std::string id1 = nginxInstanceID(p1), id2 = nginxInstanceID(p2);

  nginxRegistry r;
  // With no instance registered, the located settings come back with their id unchanged.
  EXPECT_EQ(nginxInstanceID(canonicalNginxSettings(r, located)), nginxInstanceID(located));
  r.Instances = {{id1, p1}, {id2, p2}};
  // Both bindings belong to p2 and none to p1, so p2's prefix and address win over the located
  // ones, even though the located prefix is different from either.
  r.Bindings = {{"x", binding("x", "a.test", false, p2)}, {"y", binding("y", "b.test", false, p2)}};
  NginxSettings c = canonicalNginxSettings(r, located);
  EXPECT_EQ(c.Prefix, p2.Prefix);
  EXPECT_EQ(c.VerifyAddress, "127.0.0.1:8443");

  r.Bindings.clear();
  c = canonicalNginxSettings(r, located);
  const NginxSettings& smaller = id1 < id2 ? p1 : p2;
  EXPECT_EQ(c.Prefix, smaller.Prefix);
  EXPECT_EQ(c.VerifyAddress, smaller.VerifyAddress.empty() ? "127.0.0.1:443" : smaller.VerifyAddress);
}

TEST_F(RegistryTest, RescanAndFreshSite) {
  std::vector<NginxSite> live = {site("s1", "a.test"), site("s2", "b.test")};
  std::optional<Error> scanError;
  // The lambda holds live and scanError by reference, so changing them below alters what the next
  // scan finds without installing a new override.
  auto discover = discoverNginxFunc.override([&](const NginxSettings&) -> Result<std::vector<NginxSite>> {
    if (scanError) return fail(*scanError);
    return live;
  });

  auto fresh = freshSite(kA, "s2");
  ASSERT_TRUE(fresh) << fresh.error().text();
  // The offset and hash must come from the live scan, since the registry file does not keep them
  // in the site. The scan is also saved as a whole, so s1 is recorded although s2 was asked for.
  EXPECT_EQ(fresh->BlockOpen, 10);
  EXPECT_EQ(fresh->SourceHash, "hash-of-b.test");
  EXPECT_THAT(keysOf(mustRead()), ElementsAre("s1", "s2"));

  live.pop_back();
  auto gone = freshSite(kA, "s2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kSiteGone);
  // Although the call fails, the scan behind it succeeded and was saved, so the vanished site is
  // no longer in the registry.
  EXPECT_THAT(keysOf(mustRead()), ElementsAre("s1"));

  scanError = Error("nginx -T failed: exit status 1");
  auto failed = freshSite(kA, "s1");
  ASSERT_FALSE(failed);
  // freshSite puts its own prefix before the scan error, whereas rescanNginxInstance hands it on
  // unchanged.
  EXPECT_EQ(failed.error().text(), "重新扫描 nginx 配置失败：nginx -T failed: exit status 1");
  EXPECT_EQ(rescanNginxInstance(kA).error().text(), "nginx -T failed: exit status 1");

  scanError.reset();
  // Discovery works again here, but the registry cannot be parsed. The rescan then fails at saving
  // and leaves the broken text in place.
  writeText(kFile, "[");
  auto unsaved = rescanNginxInstance(kA);
  ASSERT_FALSE(unsaved);
  EXPECT_THAT(unsaved.error().text(), StartsWith("Failed to save scan results: "));
  EXPECT_EQ(readText(kFile), "[");
}

TEST_F(RegistryTest, ScannedSiteAndLocalAuthorisation) {
  ASSERT_TRUE(rememberNginxScan(kA, {site("s1", "a.test")}));
  // The orphan goes in through a direct update with an instance id that is not registered, because
  // the normal scan call registers the instance along with its sites.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    nginxScanRecord orphan;
    orphan.Site = site("s9", "z.test");
    orphan.Site.InstanceID = "000000000000000000000000";
    r.Scans["s9"] = orphan;
    return {};
  }));
  struct Case {
    std::string id, error;
  };
  for (const auto& c : std::vector<Case>{{"../x", kInvalidBindingID},
                                         {"", kInvalidBindingID},
                                         {std::string(129, 'a'), kInvalidBindingID},
                                         {"s2", kSiteNotScanned},
                                         {"s9", kInstanceGone},
                                         {"s1", ""}}) {
    auto found = scannedSite(c.id);
    EXPECT_EQ(found ? "" : found.error().text(), c.error) << c.id;
  }
  auto orphan = scannedSite("s9");
  ASSERT_FALSE(orphan);
  // The error carries the scan record itself, so a caller can still learn which block the site was
  // in after its instance has gone.
  const auto* detail = orphan.error().find<orphanScanRecord>();
  ASSERT_NE(detail, nullptr);
  // The helper computes the block id before the test overwrites InstanceID, so a freshly built
  // site gives the same value.
  EXPECT_EQ(detail->record.Site.BlockID, site("s9", "z.test").BlockID);
  auto found = scannedSite("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->settings.Config, kA.Config);
  EXPECT_EQ(found->record.Site.Domain, "a.test");

  ASSERT_TRUE(saveNginxBinding(binding("local", "a.test")));
  ASSERT_TRUE(saveNginxBinding(binding("auto", "b.test", /*autoApproved=*/true)));
  EXPECT_TRUE(locallyAuthorized("local"));
  // An automatically approved binding exists but does not count as local authorisation, and a
  // missing id gives the same answer.
  EXPECT_FALSE(locallyAuthorized("auto"));
  EXPECT_FALSE(locallyAuthorized("missing"));
}

// Writers in separate processes and threads: every binding survives.
TEST_F(RegistryTest, ConcurrentWritersLoseNoBinding) {
  constexpr int kWriters = 4, kEach = 15;
  auto write = [](int writer) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "w" + std::to_string(writer) + "-" + std::to_string(i);
      // Each save reads, changes and rewrites the whole file. Two unserialised saves could start
      // from the same text, and the later one would erase the other's binding.
      if (!saveNginxBinding(binding(id, id + ".test"))) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Forking comes before the threads start, because a child receives only the calling thread and
    // any mutex held by another would stay locked in it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child at once, without destructors or exit handlers, so it neither tears down
    // the fixture nor runs the remaining tests.
    if (pid == 0) ::_exit(write(w) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // char instead of bool, since vector<bool> packs its flags into shared words and threads writing
  // neighbouring flags would race.
  std::vector<char> ok(kWriters, 0);
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] { ok[w] = write(kWriters + w); });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (char v : ok) EXPECT_TRUE(v);
  // Children use writer numbers 0 to 3 and threads 4 to 7, so no id repeats: 2 * 4 * 15 gives 120
  // bindings.
  EXPECT_EQ(mustRead().Bindings.size(), static_cast<size_t>(2 * kWriters * kEach));
}

// The nginx-scan operation keeps the sites when the registry cannot take
// them, and leaves the file as it was.
TEST_F(RegistryTest, ScanBesideAnInvalidRegistry) {
  if (!korvane::testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
  korvane::testing::NginxInstance nginx;
  ASSERT_TRUE(nginx.writeConfig("server { listen 80; server_name a.test; }\n"));
  const NginxSettings s{nginx.binary(), nginx.config(), nginx.prefix(), "127.0.0.1:443"};
  // Valid JSON with the wrong type for bindings. The scan itself must succeed, and the failure to
  // store it is reported separately in rememberError.
  writeText(kFile, "{\"bindings\": 1}");
  auto scan = ScanNginxInstance(s);
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->sites.size(), 1u);
  EXPECT_TRUE(scan->rememberError.has_value());
  EXPECT_EQ(readText(kFile), "{\"bindings\": 1}");

  // Once the broken file is gone the registry counts as empty, so the same scan can be stored,
  // keyed by the site's BindingID.
  std::filesystem::remove(kFile);
  scan = ScanNginxInstance(s);
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->rememberError.has_value());
  EXPECT_THAT(keysOf(mustRead()), ElementsAre(scan->sites[0].BindingID));
}

}  // namespace
}  // namespace korvane::nginx
