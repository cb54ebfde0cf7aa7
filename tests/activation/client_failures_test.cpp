// How each call fails: statuses, API codes, bad replies, redirects, size
// limits and the transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "activation/client.h"
#include "activation/transport.h"
#include "fixture.h"

namespace korvane::activation::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::kActivatePath;
using korvane::testing::kDeployCertPath;
using korvane::testing::kDeployResultPath;
using korvane::testing::kHeartbeatPath;
using korvane::testing::kSiteDiscoveryPath;

// Each call, reduced to its error text ("" on success).
struct CallUnderTest {
  const char* name;
  const char* path;
  std::function<std::string(const std::string& url)> run;
};
void PrintTo(const CallUnderTest& c, std::ostream* os) { *os << c.name; }

// expected is the whole text, or its start when it ends with "*".
void expectError(const std::string& actual, const std::string& expected) {
  if (expected.ends_with('*'))
    EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 1))) << actual;
  else
    EXPECT_EQ(actual, expected);
}

template <class R>
std::string errorOf(const R& r) {
  return r.has_value() ? "" : r.error().text();
}

std::vector<CallUnderTest> allCalls() {
  return {
      {"activate", kActivatePath,
       [](const std::string& u) { return errorOf(Activate(u, "C", "h", "1")); }},
      {"heartbeat", kHeartbeatPath,
       [](const std::string& u) {
         return errorOf(Heartbeat({u, kKeyId, kSecret}, "1", "auto", {}, {}, {}));
       }},
      {"fetch", kDeployCertPath,
       [](const std::string& u) {
         return errorOf(FetchDeployCertificate({u, kKeyId, kSecret}, 1));
       }},
      {"result", kDeployResultPath,
       [](const std::string& u) {
         return errorOf(ReportDeployResult({u, kKeyId, kSecret}, {1, "success"}));
       }},
      {"siteDiscovery", kSiteDiscoveryPath,
       [](const std::string& u) {
         return errorOf(PostSiteDiscovery({u, kKeyId, kSecret}, {"a.example"}, 0));
       }},
  };
}

const CallUnderTest& call(const char* name) {
  static const auto calls = allCalls();
  for (const auto& c : calls)
    if (std::string_view(c.name) == name) return c;
  std::abort();
}

struct FailureCase {
  const char* name;
  const char* call;
  std::function<void(korvane::testing::MirvoDouble&, const char* path)> script;
  std::string expected;  // as for expectError
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void status500(korvane::testing::MirvoDouble& m, const char* p) { m.failStatus(p, 500); }
void code7(korvane::testing::MirvoDouble& m, const char* p) { m.failCode(p, 7, "busy"); }
void notJson(korvane::testing::MirvoDouble& m, const char* p) { m.reply(p, 200, "<html>"); }
void wrongType(korvane::testing::MirvoDouble& m, const char* p) {
  m.reply(p, 200, R"({"code":"0","message":"ok"})");
}
void oversized(korvane::testing::MirvoDouble& m, const char* p) { m.oversize(p, 3 << 20); }
// Within every size cap, but nested far beyond any reply of the server.
void deep(korvane::testing::MirvoDouble& m, const char* p) {
  m.reply(p, 200, std::string(512 << 10, '['));
}
// A key made of brackets is text, not nesting.
void bracketsInText(korvane::testing::MirvoDouble& m, const char* p) {
  m.reply(p, 200, R"({"code":7,"message":")" + std::string(1000, '[') + R"("})");
}

std::vector<FailureCase> failureCases() {
  return {
      {"activateStatus", "activate", status500, "activation HTTP 500"},
      {"heartbeatStatus", "heartbeat", status500, "heartbeat http 500: scripted failure 500"},
      {"fetchStatus", "fetch", status500, "deploy/cert HTTP 500"},
      {"resultStatus", "result", status500, "deploy/result http 500: scripted failure 500"},
      {"siteStatus", "siteDiscovery", status500, "site-discovery http 500: scripted failure 500"},
      {"activateCode", "activate", code7, "activation failed: busy"},
      {"heartbeatCode", "heartbeat", code7, "heartbeat api: busy"},
      {"fetchCode", "fetch", code7, "deploy certificate request rejected: busy"},
      {"resultCode", "result", code7, "deploy/result api: busy"},
      {"siteCode", "siteDiscovery", code7, "site-discovery api: busy"},
      {"activateNotJson", "activate", notJson, "invalid activation response JSON: *"},
      {"heartbeatNotJson", "heartbeat", notJson, "heartbeat decode: *"},
      {"fetchNotJson", "fetch", notJson, "invalid deploy certificate response: *"},
      {"resultNotJson", "result", notJson, "deploy/result decode: *"},
      {"siteNotJson", "siteDiscovery", notJson, "site-discovery decode: *"},
      {"activateWrongType", "activate", wrongType, "invalid activation response JSON: *"},
      {"heartbeatWrongType", "heartbeat", wrongType, "heartbeat decode: \"code\": expected an integer*"},
      {"activateOversized", "activate", oversized,
       "invalid activation response JSON: reply larger than 1048576 bytes"},
      {"fetchOversized", "fetch", oversized,
       "invalid deploy certificate response: reply larger than 2097152 bytes"},
      {"resultOversized", "result", oversized, "deploy/result decode: reply larger than 1048576 bytes"},
      {"siteOversized", "siteDiscovery", oversized,
       "site-discovery decode: reply larger than 1048576 bytes"},
      {"activateDeep", "activate", deep,
       "invalid activation response JSON: JSON nested deeper than 64 levels"},
      {"heartbeatDeep", "heartbeat", deep, "heartbeat decode: JSON nested deeper than 64 levels"},
      {"fetchDeep", "fetch", deep,
       "invalid deploy certificate response: JSON nested deeper than 64 levels"},
      {"resultDeep", "result", deep, "deploy/result decode: JSON nested deeper than 64 levels"},
      {"siteDeep", "siteDiscovery", deep, "site-discovery decode: JSON nested deeper than 64 levels"},
      {"heartbeatBracketsInText", "heartbeat", bracketsInText,
       "heartbeat api: " + std::string(1000, '[')},
  };
}

class FailureTest : public MirvoTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsTheCallsText) {
  const auto& c = GetParam();
  const auto& target = call(c.call);
  c.script(*mirvo_, target.path);
  expectError(target.run(url()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Calls, FailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& p) { return std::string(p.param.name); });

struct RedirectCase {
  const char* call;
  int status;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.call << " " << c.status; }

class RedirectTest : public MirvoTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, IsNotFollowed) {
  const auto& c = GetParam();
  const auto& target = call(c.call);
  mirvo_->redirect(target.path, c.status, url() + "/elsewhere" + target.path);
  std::string error = target.run(url());
  std::string code = std::to_string(c.status);
  std::map<std::string, std::string> expected = {
      {"activate", "activation HTTP " + code},
      {"heartbeat", "heartbeat http " + code + ": moved"},
      {"fetch", "deploy/cert HTTP " + code},
      {"result", "deploy/result http " + code + ": moved"},
      {"siteDiscovery", "site-discovery http " + code + ": moved"},
  };
  EXPECT_EQ(error, expected.at(c.call));
  auto seen = mirvo_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, target.path);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RedirectTest,
    ::testing::Values(RedirectCase{"heartbeat", 301}, RedirectCase{"heartbeat", 302},
                      RedirectCase{"heartbeat", 307}, RedirectCase{"heartbeat", 308},
                      RedirectCase{"activate", 302}, RedirectCase{"fetch", 307},
                      RedirectCase{"result", 308}, RedirectCase{"siteDiscovery", 301}),
    [](const auto& p) {
      return std::string(p.param.call) + std::to_string(p.param.status);
    });

class TrailingSlashTest : public MirvoTest,
                          public ::testing::WithParamInterface<CallUnderTest> {};

TEST_P(TrailingSlashTest, GivesTheSameAddress) {
  const auto& c = GetParam();
  for (const char* suffix : {"", "/", "///"}) (void)c.run(url() + suffix);
  auto seen = mirvo_->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.target, c.path);
}

INSTANTIATE_TEST_SUITE_P(Calls, TrailingSlashTest, ::testing::ValuesIn(allCalls()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(MirvoTest, OversizedHeartbeatStopsReadingAtTheLimit) {
  constexpr size_t kStreamed = 64u << 20;
  mirvo_->oversize(kHeartbeatPath, kStreamed);
  auto data = Heartbeat({url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().text(), "heartbeat decode: reply larger than 8388608 bytes");
  // The client hung up: far less than the whole reply left the server.
  EXPECT_LT(mirvo_->streamedBytes(), kStreamed / 2);
}

TEST_F(MirvoTest, FailedSendShowsTheFirst4096BytesOfTheBodyOnOneLine) {
  const std::string forged = "down\r\n2026/01/01 00:00:00 [deploy] result task=1 sent\n\x1b[2K";
  const std::string shown = "down  2026/01/01 00:00:00 [deploy] result task=1 sent  [2K";
  const std::string fill(4096 - forged.size(), 'a');
  for (auto [name, start] : std::vector<std::pair<const char*, std::string>>{
           {"heartbeat", "heartbeat http 502: "},
           {"result", "deploy/result http 502: "},
           {"siteDiscovery", "site-discovery http 502: "}}) {
    const auto& target = call(name);
    mirvo_->reply(target.path, 502, forged + fill + std::string(10000, 'b'));
    EXPECT_EQ(target.run(url()), start + shown + fill) << name;
  }
}

// A reply that breaks off inside a key: the error names the fault and its
// place, never the text around it.
TEST_F(MirvoTest, MalformedReplyKeepsKeyMaterialOutOfTheError) {
  struct Case {
    const char* call;
    std::string body;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"fetch", "{\"code\":0,\"data\":{\"crt\":\"C\",\"key\":\"-----BEGIN PRIVATE KEY-----\nMIIEvQ\"}}",
       "BEGIN"},
      {"fetch", "{\"code\":0,\"data\":{\"key\":\"-----BEGIN PRIVATE KEY-----\\uD800MIIEvQ\"}}",
       "BEGIN"},
      {"activate", "{\"code\":0,\"data\":{\"keyId\":\"k\",\"keySecret\":\"Zq8secret\tx\",\"hostId\":1}}",
       "Zq8secret"},
      {"heartbeat", "{\"code\":0,\"data\":{\"challenges\":[{\"keyAuthorization\":\"Zq8secret", "Zq8secret"},
  };
  for (const auto& c : cases) {
    const auto& target = call(c.call);
    mirvo_->reply(target.path, 200, c.body);
    std::string error = target.run(url());
    EXPECT_THAT(error, HasSubstr(": parse error at line ")) << c.body;
    EXPECT_THAT(error, Not(HasSubstr(c.secret)));
    EXPECT_THAT(error, Not(HasSubstr("last read")));
  }
}

struct ReplyCase {
  const char* name;
  const char* call;
  std::string body;
  std::string expected;  // error text as for expectError, "" for success
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public MirvoTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, Decodes) {
  const auto& c = GetParam();
  const auto& target = call(c.call);
  mirvo_->reply(target.path, 200, c.body);
  expectError(target.run(url()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ReplyTest,
    ::testing::Values(
        ReplyCase{"hostIdZero", "activate",
                  R"({"code":0,"data":{"keyId":"k","keySecret":"s","hostId":0}})",
                  "activation response is missing host credentials"},
        ReplyCase{"emptySecret", "activate", R"({"code":0,"data":{"keyId":"k","hostId":3}})",
                  "activation response is missing host credentials"},
        ReplyCase{"msgWhenMessageEmpty", "activate",
                  R"({"code":9,"msg":"code expired","message":""})",
                  "activation failed: code expired"},
        ReplyCase{"messageBeforeMsg", "activate", R"({"code":9,"msg":"short","message":"long"})",
                  "activation failed: long"},
        ReplyCase{"credentialsNotAnObject", "activate", R"({"code":0,"data":"k:s"})",
                  "invalid activation credentials response: credentials: expected an object, "
                  "got string"},
        ReplyCase{"pairingTrailingText", "activate",
                  R"({"code":0,"data":{"keyId":"k","keySecret":"s","hostId":1}} {})",
                  "invalid activation response JSON: parse error*"},
        ReplyCase{"pairingOk", "activate",
                  R"( {"code":0,"data":{"keyId":"k","keySecret":"s","hostId":1},"extra":[1]} )", ""},
        ReplyCase{"heartbeatTrailingText", "heartbeat", R"({"code":0,"data":{}}garbage)", ""},
        ReplyCase{"heartbeatNull", "heartbeat", "null", ""},
        ReplyCase{"heartbeatTaskIdText", "heartbeat",
                  R"({"code":0,"data":{"pendingTasks":[{"taskId":"5"}]}})",
                  "heartbeat decode: \"pendingTasks\": \"taskId\": expected an integer, got string"},
        ReplyCase{"heartbeatEmpty", "heartbeat", "", "heartbeat decode: *"},
        ReplyCase{"missingIc", "fetch", R"({"code":0,"data":{"crt":"C","key":"K"}})", ""},
        ReplyCase{"missingKey", "fetch", R"({"code":0,"data":{"crt":"C","ic":"I"}})",
                  "empty deploy certificate"},
        ReplyCase{"missingCrt", "fetch", R"({"code":0,"data":{"key":"K"}})",
                  "empty deploy certificate"},
        ReplyCase{"resultNoMessage", "result", R"({"code":0})", ""},
        ReplyCase{"siteCountFloat", "siteDiscovery", R"({"code":0,"data":{"total":1.5}})",
                  "site-discovery decode: \"total\": expected an integer, got number"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MirvoTest, HeartbeatWithoutConfigHasIntervalZero) {
  for (const char* body : {R"({"code":0,"data":{"ok":true}})",
                           R"({"code":0,"data":{"config":{"heartbeatInterval":0}}})",
                           R"({"code":0,"data":{"config":null,"pendingTasks":null}})"}) {
    mirvo_->reply(kHeartbeatPath, 200, body);
    auto data = Heartbeat({url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
    ASSERT_TRUE(data.has_value()) << body << ": " << data.error().text();
    EXPECT_EQ(data->Config.HeartbeatInterval, 0) << body;
    EXPECT_TRUE(data->PendingTasks.empty());
  }
}

TEST(TransportTest, RefusedConnectionFailsEveryCall) {
  NoProxyEnvironment noProxy;
  // A port that was free a moment ago: nothing listens there now.
  int port = 0;
  {
    auto probe = korvane::testing::MirvoDouble::start();
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string activate = call("activate").run(url);
  EXPECT_TRUE(activate.starts_with("connect failed: Post \"" + url + "/api/agent/activate\": "))
      << activate;
  std::string heartbeat = call("heartbeat").run(url);
  EXPECT_TRUE(heartbeat.starts_with("Post \"" + url + "/api/agent/heartbeat\": ")) << heartbeat;
}

TEST(TransportTest, MalformedAddressFailsBeforeAnyRequest) {
  for (const char* bad : {"no scheme here", "http://[::1", "ftp://127.0.0.1"}) {
    std::string activate = call("activate").run(bad);
    EXPECT_FALSE(activate.empty()) << bad;
    EXPECT_FALSE(activate.starts_with("connect failed")) << activate;
    EXPECT_FALSE(call("result").run(bad).empty()) << bad;
  }
}

TEST_F(MirvoTest, SlowServerTimesOutTheHeartbeat) {
  std::chrono::milliseconds asked{};
  auto limit = callTimeLimit.override([&](std::chrono::milliseconds own) {
    asked = own;
    return std::chrono::milliseconds(300);
  });
  mirvo_->delay(kHeartbeatPath, std::chrono::seconds(15));
  std::string error = call("heartbeat").run(url());
  EXPECT_EQ(asked, std::chrono::seconds(10));
  EXPECT_TRUE(error.starts_with("Post \"" + url() + "/api/agent/heartbeat\": ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvane::activation::test
