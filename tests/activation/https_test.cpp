// The double over TLS: the client verifies the server against the trusted
// roots and talks to it only when they vouch for it.
#include <gtest/gtest.h>

#include "activation/client.h"
#include "activation/transport.h"
#include "fixture.h"
#include "support/cert_factory.h"
#include "support/temp_dir.h"

namespace korvane::activation::test {
namespace {

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = korvane::testing::makeCA();
    korvane::testing::CertSpec leafSpec;
    leafSpec.commonName = "localhost";
    leafSpec.dnsNames = {"localhost"};
    leafSpec.ipAddresses = {"127.0.0.1"};
    auto leaf = korvane::testing::makeCert(leafSpec, &ca_);
    caFile_ = dir_.write("ca.pem", ca_.certPem);
    auto started = korvane::testing::MirvoDouble::start(
        0, korvane::testing::MirvoDouble::Tls{dir_.write("server.pem", leaf.chainPem(ca_)),
                                              dir_.write("server.key", leaf.keyPem, 0600)});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    mirvo_ = std::move(*started);
    mirvo_->addKey(kKeyId, kSecret);
  }

  NoProxyEnvironment noProxy_;
  korvane::testing::TempDir dir_;
  korvane::testing::TestCert ca_;
  std::string caFile_;
  std::unique_ptr<korvane::testing::MirvoDouble> mirvo_;
};

TEST_F(HttpsTest, TrustedServerIsReached) {
  auto roots = trustedRootsFile.override([this] { return caFile_; });
  ASSERT_TRUE(mirvo_->url().starts_with("https://"));
  mirvo_->addTask({std::string(64, 'f'), "", 3, "a.example", 0, false}, {"C", "K", ""});
  auto data = Heartbeat({mirvo_->url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
  ASSERT_TRUE(data.has_value()) << data.error().text();
  ASSERT_EQ(data->PendingTasks.size(), 1u);
  auto cert = FetchDeployCertificate({mirvo_->url(), kKeyId, kSecret}, 3);
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(cert->Key, "K");
}

TEST_F(HttpsTest, UntrustedServerIsNeverSentAnything) {
  auto data = Heartbeat({mirvo_->url(), kKeyId, kSecret}, "1", "auto", {}, {}, {});
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().text().starts_with("Post \"" + mirvo_->url())) << data.error().text();
  auto paired = Activate(mirvo_->url(), "CODE", "h", "1");
  ASSERT_FALSE(paired.has_value());
  EXPECT_TRUE(paired.error().text().starts_with("connect failed: ")) << paired.error().text();
  EXPECT_TRUE(mirvo_->requests().empty());
}

}  // namespace
}  // namespace korvane::activation::test
