/*
 * Builds tokens under a fixed clock and compares them with values worked out by the md5sum and
 * base64 programs. A token is the base64 form of a JSON record, a dot, and the base64 form of a
 * signature over that record and the secret. Further tests move the clock or change the secret to
 * see which part of the token follows, and check the digest and base64 helpers by themselves.
 */
#include "support/fake_clock.h"
#include "util/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "support/fixed_time.h"

namespace korvane::util {
namespace {

// The coreutils programs compute the expected values, so nothing of the code
// under test takes part in them.
std::string runFilter(std::vector<std::string> argv, const std::string& input) {
  platform::RunOptions opts;
  opts.argv = std::move(argv);
  opts.input = input;
  // Messages from the program must not mix with the digest or encoding being read.
  opts.mergeStderr = false;
  auto r = platform::runProcess(opts);
  // A fatal check cannot be used in a function that returns a value, so failure is recorded here
  // and an empty string is returned below.
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->exitCode, 0) << r->errorOutput;
  return r->output;
}

// md5sum prints a file name after the digest; the digest is the first 32 characters.
std::string md5Cli(const std::string& bytes) { return runFilter({"md5sum"}, bytes).substr(0, 32); }

std::string base64Cli(const std::string& bytes) {
  // The option -w0 stops base64 from breaking long output into lines.
  std::string out = runFilter({"base64", "-w0"}, bytes);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The record carries whole seconds, so the fraction of the fixed time does not appear in it.
constexpr long long kFixedSeconds = 1797487262;

struct TokenCase {
  const char* name;
  std::string keyId;
  std::string secret;
  std::string json;  // the record as the server expects it, written out by hand

  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTest, MatchesIndependentComputation) {
  const auto& c = GetParam();
  korvane::testing::FakeClock clock([] { return testing::fixedTime(); });

  EXPECT_EQ(tokenJson(c.keyId, kFixedSeconds), c.json);
  std::string token = GetEncodeToken(c.keyId, c.secret);
  // The secret is put directly after the record, with nothing between. The signature is the digest
  // as 32 hex characters, and that text is what gets encoded, not the 16 raw bytes.
  std::string signature = md5Cli(c.json + c.secret);
  EXPECT_EQ(token, base64Cli(c.json) + "." + base64Cli(signature));

  for (unsigned char ch : token) EXPECT_LT(ch, 0x80) << token;
  auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // 32 characters fill ten groups of three with two left over, so there are 11 groups of four, 44
  // in all, and the last one ends in a single "=".
  EXPECT_EQ(token.size() - dot - 1, 44u);
  EXPECT_EQ(token.back(), '=');
}

// The first two rows expect the same record although their secrets differ, because the secret goes
// only into the signature. The other rows fix how the key id is escaped: a wrong escape would
// change both the record and its digest.
INSTANTIATE_TEST_SUITE_P(
    Records, TokenTest,
    ::testing::Values(
        TokenCase{"plain", "key-1", "s3cret",
                  R"({"keyId":"key-1","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{"secretWithFillAndNonAscii", "key-1", "a=b==密钥é",
                  R"({"keyId":"key-1","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{
            "htmlCharacters", "a<&>b", "x",
            R"({"keyId":"a\u003c\u0026\u003eb","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{"quotesAndControls", "q\"\\\n\t\x01", "x",
                  R"({"keyId":"q\"\\\n\t\u0001","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{
            "separatorsAndBadBytes", "a\u2028b\u2029c\xff", "x",
            R"({"keyId":"a\u2028b\u2029c\ufffd","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{"nonAsciiKeptAsIs", "证书", "x",
                  R"({"keyId":"证书","t":1797487262,"encrypt":false,"signType":"md5"})"},
        TokenCase{"empty", "", "",
                  R"({"keyId":"","t":1797487262,"encrypt":false,"signType":"md5"})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Token, SameSecondEqualOtherSecondDiffers) {
  auto t = testing::fixedTime();
  // The clock reads t through a reference, so adding to t moves the time that the next token sees.
  korvane::testing::FakeClock clock([&t] { return t; });
  std::string first = GetEncodeToken("key-1", "secret");
  // From .345678 this reaches .845678, still within the same second; the later step of a full
  // second crosses into the next.
  t += std::chrono::milliseconds(500);
  EXPECT_EQ(GetEncodeToken("key-1", "secret"), first);
  t += std::chrono::seconds(1);
  EXPECT_NE(GetEncodeToken("key-1", "secret"), first);
}

TEST(Token, SecretChangesOnlyTheSignature) {
  korvane::testing::FakeClock clock([] { return testing::fixedTime(); });
  std::string a = GetEncodeToken("key-1", "one");
  std::string b = GetEncodeToken("key-1", "two");
  // The key and the time are equal, so the part before the dot must match and only the signature
  // can differ.
  EXPECT_EQ(a.substr(0, a.find('.')), b.substr(0, b.find('.')));
  EXPECT_NE(a, b);
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The length is given because the first byte is zero and would otherwise end the string at once.
  std::string binary("\0\xff\x80", 3);
  EXPECT_EQ(MD5(binary), md5Cli(binary));
}

TEST(Base64, PaddingForEveryRemainder) {
  // Lengths 0 to 6 cover each remainder of division by three at least twice.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(base64Encode(s), base64Cli(s)) << s;
}

}  // namespace
}  // namespace korvane::util
