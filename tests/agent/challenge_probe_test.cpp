// The local challenge probe against a private nginx instance on high ports:
// the file it fetches back, its one random draw, and its failures.
#include "agent/challenge_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/nginx_instance.h"
#include "support/scoped_env_var.h"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using korvane::testing::NginxInstance;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lists the probe files left in a directory. The error code overload does not throw, so a
// directory that cannot be opened gives an empty list.
std::vector<std::string> probeFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(kProbeFilePrefix))
      out.push_back(e.path().filename().string());
  return out;
}

// Holds a private nginx and the challenge folder under its html root. Nothing is served until a
// test calls start, which lets each test choose the site's configuration first.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    folder_ = nginx_.path("html/.well-known/acme-challenge");
    fs::create_directories(folder_);
  }
  // Puts extra inside the a.test server block. Any other host falls to the default server and gets
  // 404, whether or not the file exists.
  Status start(const std::string& extra) {
    return nginx_.start(
        "server {\n  listen 127.0.0.1:@PORT0@ default_server;\n  server_name _;\n"
        "  return 404;\n}\n"
        "server {\n  listen 127.0.0.1:@PORT0@;\n  server_name a.test;\n  root " +
        nginx_.path("html") + ";\n" + extra + "}\n");
  }
  Status probe(const std::string& host, int attempts = 1) {
    return probeChallengeDir(folder_, nginx_.verifyAddress(0), host, attempts);
  }

  NginxInstance nginx_;
  std::string folder_;
};

TEST_F(ProbeTest, FetchesItsFileWithTheSiteHostAndRemovesIt) {
  ASSERT_TRUE(start(""));
  // An HTTP proxy in the environment is never used for the local probe.
  korvane::testing::ScopedEnvVar proxy("HTTP_PROXY", "http://127.0.0.1:9");
  // HTTP clients differ in which spelling of the variable they read, so both are set. Going
  // through that proxy address would make the probe of a.test fail.
  korvane::testing::ScopedEnvVar lower("http_proxy", "http://127.0.0.1:9");
  auto ok = probe("a.test");
  EXPECT_TRUE(ok) << ok.error().text();
  EXPECT_THAT(probeFiles(folder_), ::testing::IsEmpty());

  // b.test reaches the default server, so both attempts get 404. The error names the host and the
  // status, and the probe file must be removed on this path as well.
  auto wrongHost = probe("b.test", 2);
  ASSERT_FALSE(wrongHost);
  EXPECT_EQ(wrongHost.error().text(),
            "已插入验证配置，但本机访问 http://b.test/.well-known/acme-challenge/ "
            "未返回验证文件（HTTP 404），请检查是否有其他配置拦截了该路径");
  EXPECT_THAT(probeFiles(folder_), ::testing::IsEmpty());
}

TEST_F(ProbeTest, NameAndContentComeFromOneRandomDraw) {
  // Sixteen bytes give 32 hex digits. The first eight bytes, 0123456789abcdef, form the end of the
  // file name, and all sixteen form the content. No byte is zero, so building the string from a
  // literal keeps its full length.
  const std::string bytes = "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10";
  auto random = probeRandomFunc.override([&]() -> Result<std::string> { return bytes; });
  const std::string name = "brisval-probe.0123456789abcdef";
  const std::string content = "0123456789abcdeffedcba9876543210";
  struct Case {
    std::string answer;  // location body
    std::string want;    // "" : success, else the last failure
  };
  // An exact-match location for the known file name answers in place of the file on disk, so each
  // case controls the status and body the probe sees. The second case has the right status but one
  // extra leading character, which must still count as a failure.
  const std::vector<Case> cases = {
      {"return 200 \"" + content + "\\n\";", ""},  // a trailing line feed is trimmed
      {"return 200 \"x" + content + "\";", "HTTP 200"},
      {"return 301 https://$host$request_uri;", "HTTP 301"},  // never followed
      {"return 503;", "HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case needs its own configuration, so the instance is stopped and started anew.
    nginx_.stop();
    ASSERT_TRUE(start("  location = /.well-known/acme-challenge/" + name + " {\n    " + c.answer +
                      "\n  }\n"));
    auto got = probe("a.test");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), HasSubstr("（" + c.want + "）"));
    }
  }
}

TEST_F(ProbeTest, TransportFailuresAndBadRequests) {
  // Nothing listens on the second port.
  auto refused = probeChallengeDir(folder_, nginx_.verifyAddress(1), "a.test", 2);
  ASSERT_FALSE(refused);
  // With no HTTP response there is no status to show, so the brackets hold the transport error
  // with the full URL, including the probe file's name.
  EXPECT_THAT(refused.error().text(),
              HasSubstr("（Get \"http://" + nginx_.verifyAddress(1) +
                        "/.well-known/acme-challenge/brisval-probe."));
  EXPECT_THAT(probeFiles(folder_), ::testing::IsEmpty());

  // The space makes the URL invalid. The error is about the URL itself rather than a failed fetch,
  // even with eight attempts allowed, and no file may stay behind.
  auto bad = probeChallengeDir(folder_, "127.0.0.1:80 x", "a.test", 8);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("invalid probe URL"));
  EXPECT_THAT(probeFiles(folder_), ::testing::IsEmpty());

  auto noFolder = probeChallengeDir(folder_ + "/missing", nginx_.verifyAddress(1), "a.test", 1);
  ASSERT_FALSE(noFolder);
  EXPECT_THAT(noFolder.error().text(), StartsWith("写入探测文件失败："));

  // Installed last because it stays in force until the test ends, and the probes above need a
  // working draw. The error must come through unchanged.
  auto random = probeRandomFunc.override([]() -> Result<std::string> { return fail("no entropy"); });
  auto noRandom = probeChallengeDir(folder_, nginx_.verifyAddress(1), "a.test", 1);
  ASSERT_FALSE(noRandom);
  EXPECT_EQ(noRandom.error().text(), "no entropy");
}

}  // namespace
}  // namespace korvane::agent
