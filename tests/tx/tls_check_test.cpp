// The live TLS check against a real nginx serving two names on one port.
#include "tx/tls_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/cancel.h"
#include "support/cert_factory.h"
#include "support/fake_clock.h"
#include "support/nginx_instance.h"
#include "util/files.h"

namespace korvane::tx {
namespace {

using testing::NginxInstance;

// A short deadline but a generous attempt limit: an attempt may overrun the
// deadline, and a slow handshake on a busy machine must not change the error.
constexpr TlsVerifyTiming kShort{std::chrono::milliseconds(600), std::chrono::milliseconds(5000),
                                 std::chrono::milliseconds(50)};

std::string fingerprintOf(const testing::TestCert& c) { return util::certificateFingerprint(c.der); }

// Two names on one port, told apart by SNI; "a.test" is the default server.
class TlsVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    auto a = nginx_.writeCert("a", certA_);
    auto b = nginx_.writeCert("b", certB_);
    std::string servers;
    for (auto [name, files] : {std::pair{"a.test", a}, std::pair{"b.test", b}}) {
      servers += "server {\n  listen 127.0.0.1:@PORT0@ ssl" +
                 std::string(name == std::string("a.test") ? " default_server" : "") +
                 ";\n  server_name " + name + ";\n  ssl_certificate " + files.cert +
                 ";\n  ssl_certificate_key " + files.key + ";\n}\n";
    }
    auto st = nginx_.start(servers);
    ASSERT_TRUE(st) << st.error().text();
    address_ = nginx_.verifyAddress();
  }

  testing::TestCert certA_ = testing::makeLeaf({"a.test"});
  testing::TestCert certB_ = testing::makeLeaf({"b.test"});
  NginxInstance nginx_;
  std::string address_;
};

TEST_F(TlsVerifyTest, AcceptsTheCertificateServedForTheServerName) {
  struct Case {
    std::string serverName;
    const testing::TestCert* expected;
  };
  for (const auto& c : std::vector<Case>{{"a.test", &certA_}, {"b.test", &certB_},
                                         {"unknown.test", &certA_}, {"127.0.0.1", &certA_}}) {
    auto st = verifyServedCertificateFunc(address_, c.serverName, fingerprintOf(*c.expected));
    EXPECT_TRUE(st) << c.serverName << ": " << st.error().text();
  }
}

TEST_F(TlsVerifyTest, AnotherNamesCertificateIsRefusedUntilTheDeadline) {
  auto st = verifyServedCertificate(address_, "b.test", fingerprintOf(certA_), kShort);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "local TLS verification timed out: local Nginx is not serving the expected certificate");
}

TEST_F(TlsVerifyTest, WrongFingerprintTimesOutWithTheLastAttemptsError) {
  // The default deadline passes on the clock, not in real time.
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  auto st = verifyServedCertificateFunc(address_, "a.test", std::string(64, '0'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "local TLS verification timed out: local Nginx is not serving the expected certificate");
  ASSERT_EQ(st.error().causes().size(), 1u);
  EXPECT_EQ(st.error().causes()[0].text(), kWrongCertificate);
}

// A loopback port bound but not listening, for as long as this lives: a
// connect is refused, and no other process can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }  // 0 when no port could be bound

 private:
  int fd_;
  int port_ = 0;
};

TEST(TlsVerifyFailures, EachAttemptErrorIsWrapped) {
  // Accepts connections into its backlog but never speaks TLS.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string silentAddress = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string refused = "127.0.0.1:" + std::to_string(refusing.port());

  struct Case {
    std::string address;
    std::string cause;
    TlsVerifyTiming timing = kShort;
  };
  // The silent peer fails each attempt at its limit whatever it is, so a
  // short one serves.
  TlsVerifyTiming silentTiming = kShort;
  silentTiming.attempt = std::chrono::milliseconds(300);
  const std::vector<Case> cases = {
      {refused, "dial tcp " + refused + ": connect: Connection refused"},
      {silentAddress, "tls handshake: i/o timeout", silentTiming},
      {"127.0.0.1:abc", "dial tcp 127.0.0.1:abc: "},
      {"localhost:443", "dial tcp localhost:443: "},
      {"127.0.0.1", "address 127.0.0.1: not host:port"},
  };
  // The deadline passes on the clock; pauses between attempts take no time.
  korvane::testing::FakeClock clock;
  clock.skipPauses();
  for (const auto& c : cases) {
    auto st = verifyServedCertificate(c.address, "a.test", std::string(64, '0'), c.timing);
    ASSERT_FALSE(st) << c.address;
    EXPECT_EQ(st.error().message(), "local TLS verification timed out") << c.address;
    ASSERT_EQ(st.error().causes().size(), 1u);
    EXPECT_TRUE(st.error().causes()[0].text().starts_with(c.cause))
        << c.address << ": " << st.error().text();
  }
  ::close(silent);
}

// The thread's stop ends the retries long before the deadline, as a stop of
// the agent during a start-up recovery needs.
TEST(TlsVerifyFailures, TheThreadsStopEndsTheRetries) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  const TlsVerifyTiming longDeadline{std::chrono::seconds(60), std::chrono::seconds(1),
                                     std::chrono::milliseconds(200)};
  platform::CancelToken stop;
  std::thread stopper([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.cancel();
  });
  platform::ScopedThreadStop scope(stop);
  const auto start = std::chrono::steady_clock::now();
  auto st = verifyServedCertificate(refused, "a.test", std::string(64, '0'), longDeadline);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::isStopped(st.error())) << st.error().text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvane::tx
