// Proxies come from the environment, upper case included, and NO_PROXY and
// loopback targets bypass them.
#include <gtest/gtest.h>

#include "activation/client.h"
#include "fixture.h"
#include "support/mirvo/logging_proxy.h"

namespace korvane::activation::test {
namespace {

struct ProxyCase {
  const char* name;
  // Only a value equal to "{proxy}" is replaced, because the proxy's port is not known until SetUp
  // has started it. Any other value goes into the environment as written.
  std::vector<std::pair<std::string, std::string>> env;  // "{proxy}" stands for the proxy's URL
  const char* host;  // the server's host name; curl itself resolves *.localhost to loopback
  bool viaProxy;
};
// gtest finds this by argument type and prints the case name in a failure instead of raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyTest : public MirvoTest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    MirvoTest::SetUp();
    // The base SetUp must run first, since the proxy is started with the port of the server it
    // creates. A failed assertion here is fatal, so gtest skips the test body and proxy_ is not
    // used while null.
    auto started = korvane::testing::LoggingProxy::start(mirvo_->port());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    proxy_ = std::move(*started);
  }
  std::unique_ptr<korvane::testing::LoggingProxy> proxy_;
};

TEST_P(ProxyTest, RoutesPlainHttpAsTheEnvironmentSays) {
  const auto& c = GetParam();
  // The vector outlives the loop, so every variable is still in place when Heartbeat runs further
  // down.
  std::vector<std::unique_ptr<ScopedEnvVar>> vars;
  for (const auto& [name, value] : c.env)
    vars.push_back(
        std::make_unique<ScopedEnvVar>(name, value == "{proxy}" ? proxy_->url() : value));
  std::string server = "http://" + std::string(c.host) + ":" + std::to_string(mirvo_->port());

  auto data = Heartbeat({server, kKeyId, kSecret}, "1", "auto", {}, {}, {});
  ASSERT_TRUE(data.has_value()) << data.error().text();

  // The server gets exactly one request on either route, so its own record cannot tell the routes
  // apart. Only the proxy's log can.
  auto seen = mirvo_->requests(korvane::testing::kHeartbeatPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tokenValid);
  // A client talking to an HTTP proxy puts the whole URL in the request line, while a direct
  // request carries only the path.
  if (c.viaProxy)
    EXPECT_EQ(proxy_->requestLines(),
              std::vector<std::string>{"POST " + server + "/api/agent/heartbeat HTTP/1.1"});
  else
    EXPECT_TRUE(proxy_->requestLines().empty());
}

// In upperBeforeLower the lower-case variable names another port, so choosing it would leave the
// logging proxy's list empty.
INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyTest,
    ::testing::Values(
        ProxyCase{"upperCase", {{"HTTP_PROXY", "{proxy}"}}, "mirvo.localhost", true},
        ProxyCase{"lowerCase", {{"http_proxy", "{proxy}"}}, "mirvo.localhost", true},
        ProxyCase{"upperBeforeLower",
                  {{"HTTP_PROXY", "{proxy}"}, {"http_proxy", "http://127.0.0.1:9"}},
                  "mirvo.localhost", true},
        ProxyCase{"noProxyHost",
                  {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "other.example,mirvo.localhost"}},
                  "mirvo.localhost", false},
        ProxyCase{"noProxyLowerCase", {{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "mirvo.localhost"}},
                  "mirvo.localhost", false},
        ProxyCase{"noProxyEverything", {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "*"}},
                  "mirvo.localhost", false},
        ProxyCase{"httpsProxyOnlyForHttps", {{"HTTPS_PROXY", "{proxy}"}}, "mirvo.localhost", false},
        ProxyCase{"loopbackAddressDirect", {{"HTTP_PROXY", "{proxy}"}}, "127.0.0.1", false},
        ProxyCase{"localhostDirect", {{"HTTP_PROXY", "{proxy}"}}, "localhost", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvane::activation::test
