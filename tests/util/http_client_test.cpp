// The HTTP client against a local server: limits per status, no redirects,
// the proxy choice, requests that cannot be built, and bounded waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "support/mirvo/logging_proxy.h"
#include "support/mirvo/server_thread.h"
#include "support/scoped_env_var.h"
#include "platform/cancel.h"
#include "util/http_client.h"

namespace korvane::util {
namespace {

using korvane::testing::ScopedEnvVar;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Every test gets its own server on its own port. The routes are registered before the thread
// starts serving, and a stalled reply is released in TearDown.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      // Without an X-Echo header the value is empty, which leaves a body of 11 bytes: ten digits
      // and the bar.
      res.set_content("0123456789|" + req.get_header_value("X-Echo"), "text/plain");
    });
    server_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("0123456789", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the reply for up to five seconds, far beyond the time limits checked in the tests,
      // unless TearDown cancels the token first.
      release_.waitFor(5s);
      res.set_content("late", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "application/json");
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto port = thread_.start(server_, 0);
    ASSERT_TRUE(port) << port.error().text();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    port_ = *port;
  }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = base_ + path;
    return r;
  }

  httplib::Server server_;
  korvane::testing::ServerThread thread_;
  std::string base_;
  int port_ = 0;
  // A stalled handler waits on the token: it ends and the server with it
  // before the token goes.
  void TearDown() override {
    // Cancel comes first, because stopping the server while a handler still waits could take the
    // rest of its five seconds.
    release_.cancel();
    thread_.stop();
  }

  platform::CancelToken release_;  // ends a stalled reply
};

TEST_F(HttpClientTest, KeepsTheLimitOfTheStatusAndSaysWhenMoreCame) {
  struct Case {
    const char* path;
    size_t okLimit, errorLimit;
    long status;
    std::string body;
    bool over;
  };
  // The status selects the limit, so each row gives the other limit a value that would change the
  // result if it were used. For instance, /ok with 100 and 2 keeps all 11 bytes, while a limit of
  // 2 would leave "01".
  for (const auto& c : {Case{"/ok", 100, 2, 200, "0123456789|", false},
                        Case{"/ok", 4, 100, 200, "0123", true},
                        Case{"/fail", 2, 100, 500, "0123456789", false},
                        Case{"/fail", 100, 3, 500, "012", true}}) {
    auto request = get(c.path);
    request.okLimit = c.okLimit;
    request.errorLimit = c.errorLimit;
    auto reply = httpRequest(request);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path << " " << c.okLimit;
    // The flag is what tells a cut body from one that simply ended there.
    EXPECT_EQ(reply->overLimit, c.over) << c.path << " " << c.okLimit;
  }
}

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReportsTheContentType) {
  auto request = get("/ok");
  request.headers = {"X-Echo: hello"};
  auto reply = httpRequest(request);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "0123456789|hello");

  HttpRequest post;
  post.method = "POST";
  post.url = base_ + "/echo";
  post.body = R"({"a":1})";
  post.headers = {"Content-Type: application/json"};
  reply = httpRequest(post);
  ASSERT_TRUE(reply) << reply.error().text();
  // The handler answers with the method, a space and the body, so this one string proves that both
  // arrived.
  EXPECT_EQ(reply->body, R"(POST {"a":1})");
  EXPECT_EQ(reply->contentType, "application/json");
}

TEST_F(HttpClientTest, ARedirectIsReportedNotFollowed) {
  auto reply = httpRequest(get("/moved"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 302);
  // The server names only the path /ok, yet the client reports an absolute address resolved
  // against the request.
  EXPECT_EQ(reply->redirectUrl, base_ + "/ok");
  // An empty body shows that /ok was not fetched, since it would have returned the digits.
  EXPECT_EQ(reply->body, "");
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltSendNothing) {
  // Each copy starts out valid and gets a single defect: an unclosed bracket in the host, a line
  // break that would begin a second header, or a space inside the method.
  std::vector<HttpRequest> bad(3, get("/ok"));
  bad[0].url = "http://[bad";
  bad[1].headers = {"X-Echo: a\r\nX-Injected: b"};
  bad[2].method = "GET /other";
  for (const auto& r : bad) {
    auto reply = httpRequest(r);
    ASSERT_FALSE(reply) << r.url;
    // The error type separates a malformed request from a failed transfer.
    EXPECT_TRUE(reply.error().has<BadHttpRequest>()) << reply.error().text();
  }
}

TEST_F(HttpClientTest, AStalledServerFailsAtTheTimeOutNamingTheCall) {
  auto request = get("/stall");
  request.timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto reply = httpRequest(request);
  // The slack above 200 ms allows for a slow machine, while staying far below the five seconds the
  // handler may hold the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().text(), StartsWith("Get \"" + base_ + "/stall\": "));
  ASSERT_TRUE(reply.error().has<HttpFailure>());
  EXPECT_EQ(reply.error().find<HttpFailure>()->kind, HttpFailure::Kind::Timeout);
}

TEST_F(HttpClientTest, ACancelledExchangeEndsEarlyAndSaysSo) {
  auto request = get("/stall");
  request.timeout = 5s;
  auto started = std::chrono::steady_clock::now();
  // Turns true after about 100 ms. With the time limit at five seconds, an end within three can
  // only come from this callback.
  request.cancelled = [&] { return std::chrono::steady_clock::now() - started > 100ms; };
  auto reply = httpRequest(request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(reply);
  ASSERT_TRUE(reply.error().has<HttpFailure>()) << reply.error().text();
  EXPECT_EQ(reply.error().find<HttpFailure>()->kind, HttpFailure::Kind::Cancelled);
}

TEST_F(HttpClientTest, TheProxyComesFromTheEnvironmentUnlessTurnedOff) {
  auto proxy = korvane::testing::LoggingProxy::start(port_);
  ASSERT_TRUE(proxy) << proxy.error().text();
  ScopedEnvVar upper("HTTP_PROXY", (*proxy)->url());
  // Both spellings are cleared, because an exclusion list inherited from the machine could send
  // the request around the proxy.
  ScopedEnvVar none("NO_PROXY", std::nullopt);
  ScopedEnvVar noneLower("no_proxy", std::nullopt);
  // curl resolves *.localhost to this host; the agent does not count it as loopback.
  std::string url = "http://client.localhost:" + std::to_string(port_) + "/echo";
  HttpRequest post{.method = "POST", .url = url, .body = "x"};

  // The direct request has to come first: the proxy log accumulates, and it must still be empty at
  // the next check.
  post.proxy = HttpProxy::None;
  auto direct = httpRequest(post);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_TRUE((*proxy)->requestLines().empty());

  post.proxy = HttpProxy::FromEnvironment;
  auto proxied = httpRequest(post);
  ASSERT_TRUE(proxied) << proxied.error().text();
  // A request through an HTTP proxy carries the full URL in its request line, where a direct one
  // carries only the path.
  EXPECT_EQ((*proxy)->requestLines(), std::vector<std::string>{"POST " + url + " HTTP/1.1"});
}

TEST(LoopbackHost, NamesThisMachineOnly) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1",
                           "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // Names below localhost are not counted, which the proxy test above relies on for
  // client.localhost.
  for (const char* host : {"", "example.com", "a.localhost", "10.0.0.1", "::2", "::ffff:10.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

}  // namespace
}  // namespace korvane::util
