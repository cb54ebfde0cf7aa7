// The PKCS#12 password in the forms a script may print it is hidden; other
// text stays as it was.
#include "iis/redact.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "util/token.h"

namespace korvane::iis {
namespace {

// A password as newPFXPassword draws them: 43 characters, Base64 URL.
const std::string kSecret = "pX7-kQ_2mZ9vT4wL8nR1sY6uB3cD5eF0gH2jK4lM6nP";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string interleaved(const std::string& s, const std::string& gap) {
  std::string out;
  for (char c : s) {
    if (!out.empty()) out += gap;
    out += c;
  }
  return out;
}

std::string utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string urlSafe(std::string s) {
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  s.erase(std::remove(s.begin(), s.end(), '='), s.end());
  return s;
}

struct Printed {
  const char* name;
  std::string text;
  std::string left = "";  // what of it stays: the NUL after the last UTF-16 unit
};

class RedactTest : public ::testing::TestWithParam<Printed> {};

TEST_P(RedactTest, HiddenBetweenOtherText) {
  const std::string text = "Import failed: " + GetParam().text + "\r\nAt line:1";
  EXPECT_EQ(redactSecret(text, kSecret), "Import failed: [redacted]" + GetParam().left + "\r\nAt line:1");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RedactTest,
    ::testing::Values(Printed{"Verbatim", kSecret}, Printed{"UpperCase", upper(kSecret)},
                      Printed{"Spaced", interleaved(kSecret, " ")},
                      Printed{"OneCharacterPerLine", interleaved(kSecret, "\r\n")},
                      Printed{"Utf16Bytes", utf16(kSecret), std::string(1, '\0')},
                      Printed{"Base64", util::base64Encode(kSecret)},
                      Printed{"Base64Url", urlSafe(util::base64Encode(kSecret))},
                      Printed{"Base64OfUtf16", util::base64Encode(utf16(kSecret))},
                      Printed{"Base64UrlOfUtf16", urlSafe(util::base64Encode(utf16(kSecret)))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RedactSecretTest, EveryOccurrenceAndNothingElse) {
  EXPECT_EQ(redactSecret(kSecret + " and " + upper(kSecret), kSecret), "[redacted] and [redacted]");
  std::string near = kSecret;
  near.back() = 'Q';
  EXPECT_EQ(redactSecret("close: " + near, kSecret), "close: " + near);
  EXPECT_EQ(redactSecret("no secret here", ""), "no secret here");
  // Blanks inside a word are not taken for a spaced secret's gaps.
  EXPECT_EQ(redactSecret("a  b   c", kSecret), "a  b   c");
}

}  // namespace
}  // namespace korvane::iis
