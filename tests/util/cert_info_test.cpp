/*
 * Checks that PEM text becomes an X509 or is refused with a given message, and that a certificate
 * prints as a fixed block of labelled rows. The parsing tests hand text straight to
 * ParseCertificate, then read the error or compare the result with the certificate the factory
 * made. The printing tests share a fixture that pins the clock and swaps standard output for a
 * string writer, so the block, dates included, can be compared with constants.
 */
#include "support/fake_clock.h"
#include "util/cert_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/cert_factory.h"
#include "support/fixed_time.h"
#include "util/output.h"

namespace korvane::util {
namespace {

using testing::CertSpec;
using testing::KeyKind;

// len counts the bytes of the whole input, while the prefix arrives already cut and escaped, so
// the caller spells out the escapes.
std::string notPem(std::string_view quotedPrefix, size_t len) {
  return fmt::format("PEM decode failed (len={}, prefix=\"{}\") — 看起来不是 PEM 格式", len,
                     quotedPrefix);
}

TEST(ParseCertificate, FailureTexts) {
  // Quotes, a backslash and controls, then filler to 100 bytes.
  const std::string lead = "say \"hi\"\n\tpath C:\\x ";
  // lead is 20 bytes, so 80 of filler follow. The quoted form keeps the first 80 raw bytes, lead
  // plus 60 of filler, before the dots: the cut is made on raw bytes, and the added backslashes do
  // not count towards it.
  const std::string text100 = lead + std::string(100 - lead.size(), 'a');
  const std::string quoted100 =
      R"(say \"hi\"\n\tpath C:\\x )" + std::string(80 - lead.size(), 'a') + "...";
  // The cut falls inside a three-byte character.
  const std::string cutChar = std::string(79, 'b') + "中" + std::string(18, 'b');
  // At exactly 80 bytes nothing is cut, so no dots follow.
  const std::string exactly80(80, 'c');
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

  struct Case {
    std::string input, want;
  };
  // Empty input has a message of its own, without a prefix. In cutChar 79 bytes of filler leave
  // room for one byte of the character, which shows as \xe4 rather than as broken UTF-8.
  const std::vector<Case> cases = {
      {"", "certificate body is empty (len=0)"},
      {text100, notPem(quoted100, 100)},
      {cutChar, notPem(std::string(79, 'b') + R"(\xe4...)", 100)},
      {exactly80, notPem(exactly80, 80)},
      {"\x01\x7f", notPem(R"(\x01\x7f)", 2)},
      {badBase64, notPem(R"(-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n)",
                         badBase64.size())},
  };
  for (const auto& c : cases) {
    auto r = ParseCertificate(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A key is well-formed PEM, so it passes the decode step and fails only when its bytes are read as
// a certificate; hence the other message.
TEST(ParseCertificate, PrivateKeyFailsInParseStep) {
  auto cert = testing::makeLeaf({"a.example"});
  for (const auto& pem :
       {cert.keyPem, testing::privateKeyPem(cert.key.get(), testing::KeyFormat::Traditional)}) {
    auto r = ParseCertificate(pem);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("parse certificate: ")) << r.error().text();
    // Some detail must follow the prefix, but its wording is left open.
    EXPECT_GT(r.error().text().size(), std::string("parse certificate: ").size());
  }
}

TEST(ParseCertificate, FirstBlockOfAnyType) {
  auto ca = testing::makeCA();
  auto leaf = testing::makeLeaf({"a.example"}, &ca);
  std::string otherType = leaf.certPem;
  // The first replacement alters the BEGIN line, so the same search then finds the END line; both
  // must change or the block's labels would not agree.
  otherType.replace(otherType.find("CERTIFICATE"), 11, "SOMETHING");
  otherType.replace(otherType.find("CERTIFICATE"), 11, "SOMETHING");

  for (const auto& pem : {leaf.certPem, "Bag Attributes\n  friendlyName: x\n" + leaf.certPem,
                          leaf.chainPem(ca), otherType}) {
    auto r = ParseCertificate(pem);
    ASSERT_TRUE(r.has_value()) << pem;
    EXPECT_EQ(X509_cmp(r->get(), leaf.cert.get()), 0);
  }
}

class ShowCertificateInfoTest : public ::testing::Test {
 protected:
  // The text is copied into the return value while the capture is still in place; standard output
  // comes back when capture goes out of scope.
  std::string show(const X509* cert) {
    auto out = std::make_shared<StringWriter>();
    ScopedStdout capture(out);
    ShowCertificateInfo(cert);
    return out->text();
  }
  korvane::testing::FakeClock clock_{[] { return testing::fixedTime(); }};
};

TEST_F(ShowCertificateInfoTest, IssuedCertificateWithDnsNames) {
  auto ca = testing::makeCA("Korvane Test CA", KeyKind::EcP256);
  CertSpec want;
  want.commonName = "shop.example";
  want.dnsNames = {"shop.example", "www.shop.example"};
  want.ipAddresses = {"192.0.2.7"};
  want.serial = 123456789;
  auto leaf = testing::makeCert(want, &ca);

  // The organization row joins the issuer's organization and common name with a space. The IP
  // address appears nowhere, as the names row lists DNS names only. With no offsets set, validity
  // runs from one hour before the pinned 06:01:02 to 90 days after it.
  EXPECT_EQ(show(leaf.cert.get()),
            "\n=============== 证书信息 start cert ===============\n"
            "组织(O): Korvane Test Korvane Test CA\n"
            "通用名称(CN):  shop.example\n"
            "证书生效时间:  2026-12-17 05:01:02\n"
            "证书过期时间:  2027-03-17 06:01:02\n"
            "签名算法:  ECDSA-SHA256\n"
            "密钥算法:  ECDSA\n"
            "序列号:  123456789\n"
            "DNS Names: shop.example,www.shop.example\n"
            "=============== 证书信息 end cert ===============\n\n");
}

// With no CA passed the issuer is the certificate itself. Its organization is empty, so the
// joining space shows as a second blank after the colon, and the DNS row is left out altogether.
TEST_F(ShowCertificateInfoTest, SelfSignedRsaWithoutDnsNames) {
  CertSpec want;
  want.commonName = "internal";
  want.key = KeyKind::Rsa2048;
  // The largest unsigned 64-bit value, which a signed conversion would print as negative.
  want.serial = 18446744073709551615ULL;
  want.notBeforeOffset = std::chrono::seconds(0);
  want.notAfterOffset = std::chrono::seconds(59);
  auto cert = testing::makeCert(want);

  EXPECT_EQ(show(cert.cert.get()),
            "\n=============== 证书信息 start cert ===============\n"
            "组织(O):  internal\n"
            "通用名称(CN):  internal\n"
            "证书生效时间:  2026-12-17 06:01:02\n"
            "证书过期时间:  2026-12-17 06:02:01\n"
            "签名算法:  SHA256-RSA\n"
            "密钥算法:  RSA\n"
            "序列号:  18446744073709551615\n"
            "=============== 证书信息 end cert ===============\n\n");
}

// These certificates are self-signed, so one key decides both rows. The newline in the searched
// text pins the end of the value: without it "ECDSA" would also match a longer name.
TEST_F(ShowCertificateInfoTest, AlgorithmNames) {
  struct Case {
    KeyKind key;
    const char* sig;
    const char* pub;
  };
  for (auto [key, sig, pub] :
       {Case{KeyKind::Ed25519, "签名算法:  Ed25519\n", "密钥算法:  Ed25519\n"},
        Case{KeyKind::EcP256, "签名算法:  ECDSA-SHA256\n", "密钥算法:  ECDSA\n"},
        Case{KeyKind::Rsa2048, "签名算法:  SHA256-RSA\n", "密钥算法:  RSA\n"}}) {
    CertSpec want;
    want.key = key;
    auto cert = testing::makeCert(want);
    std::string text = show(cert.cert.get());
    EXPECT_NE(text.find(sig), std::string::npos) << text;
    EXPECT_NE(text.find(pub), std::string::npos) << text;
  }
}

TEST_F(ShowCertificateInfoTest, NothingForNull) { EXPECT_EQ(show(nullptr), ""); }

}  // namespace
}  // namespace korvane::util
