/*
 * Checks certificate fingerprints and the decision whether a certificate, its private key and a
 * domain belong together. Most of the rules sit in a table: a row describes the certificate to
 * make, the key to hand over and the answer expected, and one parameterized test runs it against a
 * frozen clock with a pass phrase waiting on standard input. Separate tests cover texts with
 * several PEM blocks and which of two faults is reported. Accepted certificates are identified by
 * fingerprint, which compares their encoded content and not their addresses.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "platform/clock.h"
#include "support/cert_factory.h"
#include "util/files.h"

namespace korvane::util {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::KeyFormat;
using testing::TestCert;

// Shared by a key of another pair, a key that cannot be read and a text without a certificate
// block; detail follows the colon, so tests match it as a prefix.
constexpr char kMismatch[] = "certificate/private key mismatch or invalid PEM: ";
constexpr char kPassphrase[] = "secret";

// Whole seconds, so certificate times relative to it are exact.
platform::TimePoint fixedNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Returns what the command wrote to standard output. The exit status is dropped and a failed start
// gives an empty string, so callers must check the output before cutting it up.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The first two values are the published SHA-256 digests of the empty string and "abc".
TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(digestText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestText("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte and what follows it; built from the literal alone the
  // string would end after "a".
  EXPECT_EQ(digestText(std::string("a\0b", 3)), digestText(std::string("a\0b", 3)));
  EXPECT_NE(digestText(std::string("a\0b", 3)), digestText("a|b"));
}

// The expected value comes from outside programs, so a mistake shared by both overloads would
// still show.
TEST(FingerprintTest, MatchesOpensslCommandLine) {
  TestCert cert = testing::makeLeaf({"fp.example.test"});
  // PEM holds only base64, dashes, spaces and newlines: safe in single quotes.
  std::string line = shell("printf '%s' '" + cert.certPem +
                           "' | openssl x509 -outform DER | sha256sum");
  // sha256sum prints 64 hex digits and then a file name. The check also stops the test when the
  // pipeline gave nothing.
  ASSERT_GE(line.size(), 64u);
  const std::string expected = line.substr(0, 64);

  EXPECT_EQ(certificateFingerprint(cert.der), expected);
  EXPECT_EQ(certificateFingerprint(cert.cert.get()), expected);
}

// Selects the key text that keyFor builds to go with the certificate.
enum class KeyUse { Own, OtherPair, EncryptedPkcs8, EncryptedTraditional, CertThenKey };

struct Case {
  std::string name;
  CertSpec want;
  std::string domain;
  KeyUse key = KeyUse::Own;
  // The whole message, or just its start when errorIsPrefix is set.
  std::optional<std::string> error;  // nullopt: accepted
  bool errorIsPrefix = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The common name copies the first DNS name. A certificate with addresses only gets "ip", which is
// none of the domains asked for.
CertSpec names(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
  CertSpec s;
  s.commonName = dns.empty() ? "ip" : dns.front();
  s.dnsNames = std::move(dns);
  s.ipAddresses = std::move(ips);
  return s;
}

// Both offsets count from the current time of the clock, negative ones lying in the past.
CertSpec validity(std::chrono::seconds from, std::chrono::seconds to) {
  CertSpec s = names({"site.example.test"});
  s.notBeforeOffset = from;
  s.notAfterOffset = to;
  return s;
}

// Carries no alternative names, so a match could come only from the common name.
CertSpec commonNameOnly() {
  CertSpec s;
  s.commonName = "cn.example.test";
  return s;
}

std::string notValidFor(const std::string& d) { return "x509: certificate is not valid for " + d; }
// Expired and not yet valid share this text.
const std::string kOutside = "certificate is outside its validity period";

std::vector<Case> cases() {
  const CertSpec wildcard = names({"*.example.test"});
  return {
      {"WildcardOneLabel", wildcard, "a.example.test"},
      {"WildcardNotApex", wildcard, "example.test", KeyUse::Own, notValidFor("example.test")},
      {"WildcardNotTwoLabels", wildcard, "a.b.example.test", KeyUse::Own,
       notValidFor("a.b.example.test")},
      {"WildcardOverSingleLabel", names({"*.lan"}), "a.lan"},
      {"WildcardOverSingleLabelNotApex", names({"*.lan"}), "lan", KeyUse::Own, notValidFor("lan")},
      {"WildcardCaseInsensitive", names({"*.Example.Test"}), "A.example.TEST"},
      {"BareStarRefused", names({"*"}), "lan", KeyUse::Own, notValidFor("lan")},
      {"PartialWildcardRefused", names({"f*.example.test"}), "foo.example.test", KeyUse::Own,
       notValidFor("foo.example.test")},
      {"NameCaseInsensitive", names({"Site.Example.Test"}), "site.example.TEST"},
      {"CommonNameIgnored", commonNameOnly(), "cn.example.test", KeyUse::Own,
       notValidFor("cn.example.test")},
      {"IPv4San", names({}, {"127.0.0.1"}), "127.0.0.1"},
      {"IPv6San", names({}, {"::1"}), "::1"},
      {"IPv6Bracketed", names({}, {"::1"}), "[::1]"},
      {"IPNotMatchedByOtherIP", names({}, {"127.0.0.1"}), "127.0.0.2", KeyUse::Own,
       notValidFor("127.0.0.2")},
      {"IPNotMatchedByDnsName", names({"127.0.0.1"}), "127.0.0.1", KeyUse::Own,
       notValidFor("127.0.0.1")},
      {"Expired", validity(-48h, -24h), "site.example.test", KeyUse::Own, kOutside},
      {"NotYetValid", validity(1h, 48h), "site.example.test", KeyUse::Own, kOutside},
      {"StartsExactlyNow", validity(0s, 48h), "site.example.test"},
      {"EndsExactlyNow", validity(-48h, 0s), "site.example.test", KeyUse::Own, kOutside},
      {"EndsOneSecondLater", validity(-48h, 1s), "site.example.test"},
      {"KeyOfAnotherPair", wildcard, "a.example.test", KeyUse::OtherPair, kMismatch, true},
      {"EncryptedPkcs8Key", wildcard, "a.example.test", KeyUse::EncryptedPkcs8, kMismatch, true},
      {"EncryptedTraditionalKey", wildcard, "a.example.test", KeyUse::EncryptedTraditional,
       kMismatch, true},
      {"KeyAfterOtherBlocks", wildcard, "a.example.test", KeyUse::CertThenKey},
  };
}

class ValidateDeployCertificateTest : public ::testing::TestWithParam<Case> {
 protected:
  // Read once and kept, so the certificate is made and checked at the same instant; the rows that
  // start or end exactly now depend on that. It must be declared before clock_, whose lambda reads
  // it.
  platform::TimePoint now_ = fixedNow();
  korvane::testing::FakeClock clock_{[this] { return now_; }};
};

std::string keyFor(const Case& c, const TestCert& cert) {
  switch (c.key) {
    case KeyUse::Own:
      return cert.keyPem;
    case KeyUse::OtherPair:
      // A second certificate is made just for its key, which is readable but has another public
      // half.
      return testing::makeLeaf({"other.example.test"}).keyPem;
    case KeyUse::EncryptedPkcs8:
      return testing::privateKeyPem(cert.key.get(), KeyFormat::Pkcs8, kPassphrase);
    case KeyUse::EncryptedTraditional:
      return testing::privateKeyPem(cert.key.get(), KeyFormat::Traditional, kPassphrase);
    case KeyUse::CertThenKey:
      // The certificate block in front must be skipped to reach the key.
      return cert.certPem + cert.keyPem;
  }
  return {};
}

// Standard input holds the right pass phrase while the check runs, so an
// implementation that prompts for one would load the encrypted key.
class StdinHolds {
 public:
  // dup gives -1 when standard input is closed, and the destructor uses that to tell which state
  // to restore.
  explicit StdinHolds(const std::string& text) : saved_(::dup(0)) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // Written before anything reads, which works because a text this short fits in the pipe's
    // buffer. Closing the write end afterwards gives a reader end of file after the text instead
    // of a wait for more.
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    ::close(fds[1]);
    if (fds[0] != 0) {  // 0 when standard input was closed
      ::dup2(fds[0], 0);
      ::close(fds[0]);
    }
  }
  ~StdinHolds() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else {
      ::close(0);
    }
  }
  // A copy would restore standard input twice and close the saved descriptor twice.
  StdinHolds(const StdinHolds&) = delete;
  StdinHolds& operator=(const StdinHolds&) = delete;

 private:
  int saved_;
};

TEST_P(ValidateDeployCertificateTest, Checks) {
  const Case& c = GetParam();
  TestCert cert = testing::makeCert(c.want);
  const std::string key = keyFor(c, cert);

  // Declared outside the block so that standard input is restored before any check can leave the
  // test.
  Result<X509Ptr> got;
  {
    StdinHolds input(std::string(kPassphrase) + "\n");
    got = validateDeployCertificate(c.domain, cert.certPem, key);
  }
  if (!c.error) {
    ASSERT_TRUE(got) << got.error().text();
    // Shows that the certificate returned is the one handed in.
    EXPECT_EQ(certificateFingerprint(got->get()), certificateFingerprint(cert.der));
    return;
  }
  ASSERT_FALSE(got);
  // The prefix rows end in detail text that the table does not fix.
  if (c.errorIsPrefix)
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(*c.error));
  else
    EXPECT_EQ(got.error().text(), *c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateDeployCertificateTest, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

// Uses the real clock, as no row here depends on the exact time. ca_ must stay declared before
// leaf_, which is signed with it.
class ValidateChainTest : public ::testing::Test {
 protected:
  TestCert ca_ = testing::makeCA();
  TestCert leaf_ = testing::makeLeaf({"chain.example.test"}, &ca_);
};

TEST_F(ValidateChainTest, LeafFirstWithIntermediateIsAccepted) {
  auto got = validateDeployCertificate("chain.example.test", leaf_.chainPem(ca_), leaf_.keyPem);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(certificateFingerprint(got->get()), certificateFingerprint(leaf_.der));
}

// The key does fit the second block, yet the text is refused: the key is compared with the first
// block and later ones are not searched for a match.
TEST_F(ValidateChainTest, FirstBlockIsTheLeaf) {
  auto got = validateDeployCertificate("chain.example.test", ca_.certPem + leaf_.certPem,
                                       leaf_.keyPem);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith(kMismatch));
}

TEST_F(ValidateChainTest, NoCertificateBlockIsInvalidPem) {
  auto got = validateDeployCertificate("chain.example.test", leaf_.keyPem, leaf_.keyPem);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith(kMismatch));
}

// Both inputs are bad. The mismatch prefix shows that the key is judged before the certificate's
// content is parsed.
TEST_F(ValidateChainTest, BadKeyIsReportedBeforeAnUnparsableLeaf) {
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  auto got = validateDeployCertificate("chain.example.test", junk, "no key here");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith(kMismatch));
}

// The key is good here, so the check gets as far as parsing the first block. The sound certificate
// behind it does not rescue the text, and the parser's message comes back without the mismatch
// prefix.
TEST_F(ValidateChainTest, UnparsableLeafIsReturnedUnwrapped) {
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  auto got = validateDeployCertificate("chain.example.test", junk + ca_.certPem, leaf_.keyPem);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith("x509: "));
  EXPECT_THAT(got.error().text(), ::testing::Not(::testing::HasSubstr("mismatch")));
}

}  // namespace
}  // namespace korvane::util
