// The request bodies as the server receives them, whole and byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "activation/client.h"
#include "activation/system_info.h"
#include "fixture.h"
#include "platform/system.h"
#include "util/trim.h"

namespace korvane::activation::test {
namespace {

using korvane::testing::kActivatePath;
using korvane::testing::kDeployCertPath;
using korvane::testing::kDeployResultPath;
using korvane::testing::kHeartbeatPath;
using korvane::testing::kSiteDiscoveryPath;

constexpr char kCapabilities[] =
    R"("capabilities":["auto-discovery","managed-include","http-01","pfsense"])";
// The j delimiter is needed because the text holds )" after the build number, which would end a
// plain raw string. The name must match the one BodyTest puts in place of operatingSystemText.
constexpr char kSystem[] =
    R"j("system":{"osName":"Windows Server 2022 (build 20348)","arch":"amd64"})j";

// Given by position in the order of the expected JSON: kind, instanceId, version, binary, config,
// prefix and error. A doubled backslash stands for one here; the raw string of the expected body
// shows two because JSON escapes it.
ServiceReport nginxService() {
  return {"nginx", "abc", "1.25.3", "C:\\nginx\\nginx.exe", "C:\\nginx\\conf\\nginx.conf",
          "C:\\nginx\\", ""};
}

// Fills in almost the whole record, so the expected body shows the order of the keys. Reason stays
// empty and its key is absent, while an empty prepareError is still sent.
DomainEntry fullEntry() {
  DomainEntry d;
  d.SafeDeploy = true;
  d.BindingID = "b1";
  d.InstanceID = "abc";
  d.Mode = "nginx";
  d.ConfigPath = "C:/nginx/conf/site.conf";
  d.Authorized = true;
  d.Name = "example.com";
  d.HasLocalConfig = true;
  d.SafeNginx = true;
  d.BlockID = "blk";
  d.ServerNames = {"example.com", "www.example.com"};
  d.Listens = {"443 ssl"};
  d.AcmeHTTP = true;
  d.AcmeHTTPEligible = true;
  d.CertNotAfter = 1797487262000;
  d.CertIssuer = "R3";
  return d;
}

// The counterpart with little set: booleans go out as false, but unset fields such as bindingId,
// serverNames and certNotAfter leave out their keys.
DomainEntry bareEntry() {
  DomainEntry d;
  d.Name = "legacy.example";
  d.Reason = "not authorized";
  d.PrepareError = "port 80 closed";
  return d;
}

// One call and the exact body it must produce. The call takes the address as an argument because
// the cases are built outside the fixture, whose url() is there only while a test runs.
struct BodyCase {
  const char* name;
  const char* path;
  std::function<void(const std::string& url)> call;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Which empty values go out differs by field. A heartbeat without data sends services and
// publishedChallenges as [], but no domains key. A result leaves out an empty reasonCode,
// errorMessage or fingerprint and a zero verifiedAt, yet keeps taskId 0. A site discovery sends an
// empty domains list and drops httpsPort 0. The approval mode "local" is kept, but "Local" goes
// out as "auto". The host name is trimmed on the way.
std::vector<BodyCase> bodyCases() {
  return {
      {"activate", kActivatePath,
       [](const std::string& url) { (void)Activate(url, "ABCD-1234", "  web-01 \n", "1.2.3"); },
       R"({"code":"ABCD-1234","hostname":"web-01","agentVersion":"1.2.3"})"},
      {"heartbeatFull", kHeartbeatPath,
       [](const std::string& url) {
         (void)Heartbeat({url, kKeyId, kSecret}, "1.2.3", "local", {nginxService()},
                         {fullEntry(), bareEntry()}, {"tok1"});
       },
       std::string(R"({"version":"1.2.3","platform":"windows","deployProtocolVersion":3,)") +
           kCapabilities + R"(,"approvalMode":"local",)" + kSystem +
           R"(,"services":[{"kind":"nginx","instanceId":"abc","version":"1.25.3",)"
           R"("binary":"C:\\nginx\\nginx.exe","config":"C:\\nginx\\conf\\nginx.conf",)"
           R"("prefix":"C:\\nginx\\","error":""}],"certCount":2,"domains":[)"
           R"({"safeDeploy":true,"bindingId":"b1","instanceId":"abc","mode":"nginx",)"
           R"("configPath":"C:/nginx/conf/site.conf","authorized":true,"name":"example.com",)"
           R"("hasLocalConfig":true,"safeNginx":true,"blockId":"blk",)"
           R"("serverNames":["example.com","www.example.com"],"listens":["443 ssl"],)"
           R"("managed":false,"acmeHttp":true,"acmeHttpEligible":true,)"
           R"("certNotAfter":1797487262000,"certIssuer":"R3","prepareError":""},)"
           R"({"safeDeploy":false,"authorized":false,"reason":"not authorized",)"
           R"("name":"legacy.example","hasLocalConfig":false,"safeNginx":false,"managed":false,)"
           R"("acmeHttp":false,"acmeHttpEligible":false,"prepareError":"port 80 closed"}],)"
           R"("publishedChallenges":["tok1"]})"},
      {"heartbeatEmpty", kHeartbeatPath,
       [](const std::string& url) {
         (void)Heartbeat({url, kKeyId, kSecret}, "1.2.3", "Local", {}, {}, {});
       },
       std::string(R"({"version":"1.2.3","platform":"windows","deployProtocolVersion":3,)") +
           kCapabilities + R"(,"approvalMode":"auto",)" + kSystem +
           R"(,"services":[],"certCount":0,"publishedChallenges":[]})"},
      {"fetch", kDeployCertPath,
       [](const std::string& url) {
         (void)FetchDeployCertificate({url, kKeyId, kSecret}, 42);
       },
       R"({"taskId":42})"},
      {"resultFailed", kDeployResultPath,
       [](const std::string& url) {
         (void)ReportDeployResult(
             {url, kKeyId, kSecret},
             {42, "failed", "reload_failed", "nginx -s reload: exit 1", "ab12", 1797487262345});
       },
       R"({"taskId":42,"status":"failed","reasonCode":"reload_failed",)"
       R"("errorMessage":"nginx -s reload: exit 1","fingerprint":"ab12","verifiedAt":1797487262345})"},
      {"resultSuccessWithoutReason", kDeployResultPath,
       [](const std::string& url) {
         (void)ReportDeployResult({url, kKeyId, kSecret}, {43, "success", "", "", "cd34", 5});
       },
       R"({"taskId":43,"status":"success","fingerprint":"cd34","verifiedAt":5})"},
      {"resultSkippedBare", kDeployResultPath,
       [](const std::string& url) {
         (void)ReportDeployResult({url, kKeyId, kSecret},
                                  {0, "skipped", "no_local_config", "", "", 0});
       },
       R"({"taskId":0,"status":"skipped","reasonCode":"no_local_config"})"},
      {"siteDiscovery", kSiteDiscoveryPath,
       [](const std::string& url) {
         (void)PostSiteDiscovery({url, kKeyId, kSecret}, {"a.example", "b.example"}, 8443);
       },
       R"({"domains":["a.example","b.example"],"httpsPort":8443})"},
      {"siteDiscoveryNoPort", kSiteDiscoveryPath,
       [](const std::string& url) {
         (void)PostSiteDiscovery({url, kKeyId, kSecret}, {}, 0);
       },
       R"({"domains":[]})"},
  };
}

// MirvoTest is already a test fixture, so the parameter comes from WithParamInterface alone;
// TestWithParam would add a second testing::Test base.
class BodyTest : public MirvoTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, ServerReceivesExactCompactJson) {
  // Fixes the system name that the heartbeat bodies expect, so they do not depend on the machine
  // that runs the test.
  auto os = operatingSystemText.override([] { return "Windows Server 2022 (build 20348)"; });
  const auto& c = GetParam();
  c.call(url());
  auto got = mirvo_->requests(c.path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, c.expected);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

// The case names become part of the test names, as in
// Calls/BodyTest.ServerReceivesExactCompactJson/fetch, so each must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, BodyTest, ::testing::ValuesIn(bodyCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(MirvoTest, HeadersGoOutInCanonicalCapitalisation) {
  (void)Heartbeat({url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
  (void)Activate(url(), "C", "h", "1");
  auto hb = mirvo_->requests(korvane::testing::kHeartbeatPath);
  auto act = mirvo_->requests(korvane::testing::kActivatePath);
  ASSERT_EQ(hb.size(), 1u);
  ASSERT_EQ(act.size(), 1u);
  auto names = [](const korvane::testing::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
  };
  EXPECT_THAT(names(hb[0]), ::testing::IsSupersetOf({"Content-Type", "X-Mirvo-Token"}));
  EXPECT_THAT(names(act[0]), ::testing::Contains("Content-Type"));
  // Activate is given no key and secret, so it has nothing to build a token from.
  EXPECT_FALSE(act[0].header("x-mirvo-token").has_value());
  EXPECT_FALSE(hb[0].header("Expect").has_value());
}

TEST_F(MirvoTest, OperatingSystemTextIsTrimmedAndCutTo128Bytes) {
  struct Case {
    std::string text, expected;
  };
  std::string ascii200(200, 'w');
  // 43 three-byte characters: the 43rd would end at byte 129.
  std::string cjk;
  for (int i = 0; i < 43; ++i) cjk += "界";
  // 42 characters of three bytes make 126, so the cut stays below 128 rather than split one. Text
  // that is blank after trimming gives "windows".
  std::vector<Case> cases = {
      {"\t Windows 11 Pro (build 22631) \r\n", "Windows 11 Pro (build 22631)"},
      {ascii200, ascii200.substr(0, 128)},
      {cjk, cjk.substr(0, 126)},
      {" \n ", "windows"},
  };
  for (const auto& c : cases) {
    auto os = operatingSystemText.override([&] { return c.text; });
    EXPECT_EQ(CurrentSystemInfo().OsName, c.expected);
    EXPECT_EQ(CurrentSystemInfo().Arch, "amd64");
  }

  auto os = operatingSystemText.override([&] { return ascii200; });
  ASSERT_TRUE(Heartbeat({url(), kKeyId, kSecret}, "1", "auto", {}, {}, {}).has_value());
  // The same cut seen in what is sent: the body is decoded back, so that just the name is
  // compared.
  auto sent = decodeHeartbeatRequest(Json::parse(mirvo_->requests(kHeartbeatPath).at(0).body));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->System.OsName, ascii200.substr(0, 128));
}

TEST(SystemInfoTest, WithoutRegistryTheReleaseNameStandsIn) {
  std::string release = util::trimSpace(platform::osName());
  // This fallback, from operatingSystemText itself, has a capital W; the lower-case "windows"
  // above comes from CurrentSystemInfo when the text is blank.
  EXPECT_EQ(operatingSystemText(), release.empty() ? "Windows" : release);
}

}  // namespace
}  // namespace korvane::activation::test
