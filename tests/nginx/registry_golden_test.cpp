// The registry file, the heartbeat's nginx body and the challenge directories
// byte for byte as the agent wrote them when it read and wrote the registry
// through JSON trees: golden files that build made from the same inputs and
// the same changes (KORVANE_WRITE_GOLDEN=<dir> writes them instead).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "activation/client.h"
#include "agent/work_dir.h"
#include "nginx/discovery/instance_identity.h"
#include "nginx/discovery/registry.h"
#include "nginx/discovery/reports.h"
#include "nginx/managed/challenge_dirs.h"
#include "support/fake_clock.h"
#include "support/file_helpers.h"
#include "support/fixed_time.h"

namespace korvane::nginx {
namespace {

using agent::testing::InTempDir;
using agent::testing::readText;
using agent::testing::writeText;
using korvane::testing::fixedTime;

constexpr const char* kFile = "config/nginx-bindings.json";
// Instance and block ids are computed from these settings and end up in the golden files, so
// changing a path here means writing those files again.
const NginxSettings kA{"/n/sbin/nginx", "/n/conf/nginx.conf", "/n", "127.0.0.1:443"};

std::string fixturePath(const std::string& name) {
  return std::string(KORVANE_FIXTURES_DIR) + "/nginx-registry/" + name;
}

std::string fixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With the variable set, the text is written out and nothing is compared, so such a run passes
// whatever the output is.
void matchesGolden(const std::string& name, const std::string& actual) {
  if (const char* dir = std::getenv("KORVANE_WRITE_GOLDEN")) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, fixture(name)) << name;
}

// An error becomes part of the text, so a failed read shows up as a difference from the golden
// file instead of ending the test early.
std::string challengeDirsText() {
  auto dirs = readNginxChallengeDirs();
  if (!dirs) return "error: " + dirs.error().text() + "\n";
  std::string out;
  for (const auto& [id, dir] : dirs->byInstance) out += "instance " + id + " " + dir + "\n";
  for (const auto& [id, inst] : dirs->siteInstance) out += "site " + id + " " + inst + "\n";
  return out;
}

// The mode decides two more fields: "http" makes the site eligible for ACME over HTTP and leaves
// the issuer empty, while "https" sets an issuer with letters outside ASCII, so the golden files
// also fix how such text is written.
NginxSite scannedSite(const std::string& bindingId, const std::string& domain, const std::string& mode) {
  NginxSite s;
  s.BindingID = bindingId;
  s.InstanceID = nginxInstanceID(kA);
  s.Domain = domain;
  s.ServerNames = {domain, "www." + domain};
  s.Mode = mode;
  s.ConfigPath = "/n/conf/sites/" + domain + ".conf";
  // Needs InstanceID and ConfigPath, so both are set above.
  s.BlockID = nginxBlockID(s.InstanceID, s.ConfigPath, 1);
  s.Listens = {"80"};
  s.AcmeHTTPEligible = mode == "http";
  s.CertIssuer = mode == "https" ? "Ünïcode CA" : "";
  s.BlockStart = 1;
  s.SourceHash = "hash-of-" + domain;
  return s;
}

class RegistryGoldenTest : public ::testing::TestWithParam<const char*> {
 protected:
  // kFile is a relative path, so each test gets its own registry inside this directory.
  InTempDir cwd_;
  // Time is fixed because time stamps taken during the changes would otherwise differ from the
  // golden files on each run.
  korvane::testing::FakeClock clock_{[] { return fixedTime(); }};
};

TEST_P(RegistryGoldenTest, ReportsAndRewritesAsBefore) {
  const std::string name = GetParam();
  writeText(kFile, fixture(name + ".json"));

  // Reads the registry anew on each call, so the same lambda serves before and after the changes.
  const auto body = [] {
    return activation::BuildHeartbeatBody("1.2.3", "auto", storedNginxServices(),
                                          collectNginxBindings(), {"tok"}) +
           "\n";
  };
  matchesGolden(name + ".heartbeat.json", body());
  matchesGolden(name + ".challenge.txt", challengeDirsText());

  // Written again with nothing changed.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry&) -> Status { return {}; }));
  matchesGolden(name + ".same.json", readText(kFile));

  NginxBinding b;
  b.ID = "5e6f";
  b.Domain = "e.test";
  b.InstanceID = nginxInstanceID(kA);
  b.Mode = "https";
  b.ConfigPath = "/n/conf/sites/e.test.conf";
  b.Settings = kA;
  b.CertPath = "/n/certs/e.pem";
  b.KeyPath = "/n/certs/e.key";
  b.AuthorizedAt = fixedTime();
  ASSERT_TRUE(saveNginxBinding(b));
  // The scan reports e.test under the id 4d5e, while the binding saved above for that domain has
  // the id 5e6f, so both ids are in play for one domain.
  ASSERT_TRUE(rememberNginxScan(kA, {scannedSite("1c2d", "b.test", "https"),
                                     scannedSite("4d5e", "e.test", "http")}));
  // Removes one record and adds others in a single update, with a prepare error outside ASCII.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Bindings.erase("0a1b");
    r.Services.push_back({"nginx", "", "", "/x/nginx", "/x/nginx.conf", "/x", "nginx not found"});
    r.PrepareErrors["b4"] = {"失败", fixedTime()};
    return {};
  }));
  matchesGolden(name + ".after.json", readText(kFile));
  matchesGolden(name + ".after.heartbeat.json", body());
  matchesGolden(name + ".after.challenge.txt", challengeDirsText());

  // Everything the records held leaves them again: the maps' keys the
  // records do not write must not come back.
  ASSERT_TRUE(updateNginxRegistry([](nginxRegistry& r) -> Status {
    r.Scans.clear();
    r.Services.clear();
    r.PrepareErrors.clear();
    return {};
  }));
  matchesGolden(name + ".emptied.json", readText(kFile));
}

// Each name is an input file and the prefix of its golden files: "plain" reads plain.json and is
// compared with plain.heartbeat.json, plain.after.json and so on.
INSTANTIATE_TEST_SUITE_P(Files, RegistryGoldenTest, ::testing::Values("plain", "extras"));

}  // namespace
}  // namespace korvane::nginx
