// nginx-scan through the real program on a private nginx instance: the
// sites it prints, their identifiers recomputed outside the code, what it
// remembers, and the failures that print nothing. Also the JSON form that
// the nginx commands print.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_fixture.h"
#include "cli/cmd_nginx_scan.h"
#include "nginx/shell_digest.h"
#include "platform/process.h"
#include "support/cert_dates.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_corpus.h"
#include "support/nginx_instance.h"
#include "support/temp_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::nginx::testing::shellDigest;
using korvane::testing::NginxInstance;
using korvane::testing::modeOf;
using korvane::testing::notAfterMs;
using korvane::testing::quotedRightBraceDirective;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::readText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Start of the error expected from a scan without flags.
constexpr const char* kNoPrefix =
    "Windows Nginx requires --nginx-prefix set to its actual startup directory";

// Runs a copy of the program in a directory of its own against a private nginx. The working
// directory matters: the program keeps its registry in "config" below it, which is where the tests
// look for and plant that file.
class NginxScanBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.file(d));
    // A copy of the program, so "diag.log" beside it is this test's own.
    fs::copy_file(KORVANE_BIN, dir_.file("bin/korvane"));
  }

  std::string work(const std::string& name = "") const { return dir_.file("work/" + name); }
  // Resolves symbolic links, since the scan reports configuration files by their resolved path
  // while the fixture may name them through a link. The file must exist, or canonical() throws.
  std::string real(const std::string& p) const { return fs::canonical(p).string(); }

  // Runs nginx-scan with the given flags and returns both streams apart. A failed start marks the
  // test as failed and gives an empty result.
  platform::RunResult scan(std::vector<std::string> flags) {
    platform::RunOptions o;
    o.argv = {dir_.file("bin/korvane"), "nginx-scan"};
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.workingDir = work();
    o.mergeStderr = false;
    o.timeout = 60s;
    o.environment = std::vector<std::string>{"HOME=" + dir_.file("home"),
                                             "TMPDIR=" + dir_.file("tmp"), "NO_COLOR=1",
                                             "PATH=/usr/bin:/bin"};
    auto r = platform::runProcess(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(platform::RunResult{});
  }
  // The trailing word is no flag. The tests that expect success here also show that such an
  // argument doesn't stop the scan.
  platform::RunResult scanFixture() {
    return scan({"--nginx-binary", nginx_.binary(), "--nginx-config", nginx_.config(),
                 "--nginx-prefix", nginx_.prefix(), "ignored-argument"});
  }

  korvane::testing::TempDir dir_;
  NginxInstance nginx_;
};

TEST_F(NginxScanBinaryTest, PrintsTheSitesOfAFixtureInstanceAndRemembersThem) {
  // One certificate for two names, used by a single server block, so that one block has to yield
  // two sites with the same certificate and key.
  const auto cert = korvane::testing::makeLeaf({"secure.test", "both.test"});
  const auto files = nginx_.writeCert("secure", cert);
  const std::string a = nginx_.writeFile(
      "conf.d/a.conf",
      "server { listen 80; server_name plain.test; root html; }\n"
      "server {\n  listen 443 ssl;\n  server_name secure.test Both.test;\n  ssl_certificate " +
          files.cert + ";\n  ssl_certificate_key " + files.key + ";\n}\n");
  // Each server here leads to a reason text: a redirect for a name that a.conf serves over TLS, a
  // port other than 80, and a plain site whose name already has an HTTPS site.
  const std::string b = nginx_.writeFile(
      "conf.d/b.conf",
      "server { listen 80; server_name secure.test; return 301 https://$host$request_uri; }\n"
      "server { listen 8080; server_name custom.test; }\n"
      "server { listen 80; server_name both.test; root html; }\n");
  // hidden.test follows a directive with a quoted right brace, and no row below expects it in the
  // list.
  nginx_.writeFile("conf.d/quoted.conf",
                   quotedRightBraceDirective() +
                       "\nserver { listen 80; server_name hidden.test; }\n");
  // The include stands before main.test, yet main.test is expected first: the sites of the main
  // file come before those of the included files.
  ASSERT_TRUE(nginx_.writeConfig("include @PREFIX@/conf.d/*.conf;\n"
                                 "server { listen 80; server_name main.test; }\n"));

  auto r = scanFixture();
  ASSERT_EQ(r.exitCode, 0) << r.errorOutput;
  const json sites = json::parse(r.output);
  EXPECT_EQ(r.output.back(), '\n');

  struct Row {
    std::string domain, mode, reason, file;
    bool tls;
  };
  // Rows are in printed order, and the index of a row is used again below for the identifiers. The
  // name written "Both.test" in a.conf is expected in lower case as domain.
  const std::vector<Row> want = {
      {"main.test", "http", "", nginx_.config(), false},
      {"plain.test", "http", "", a, false},
      {"secure.test", "https", "", a, true},
      {"both.test", "https", "", a, true},
      {"secure.test", "redirect", "该 server 块只做跳转（return 30x），请启用跳转目标所在的站点", b,
       false},
      {"custom.test", "http", "仅自动启用标准 80 端口站点；自定义监听请先手动配置", b, false},
      {"both.test", "http", "同一域名已有 HTTPS 站点，请改为接管该站点", b, false},
  };
  // Has to be fatal, because the loop indexes sites by the rows of want.
  ASSERT_EQ(sites.size(), want.size()) << r.output;
  for (size_t i = 0; i < want.size(); ++i) {
    const json& s = sites[i];
    EXPECT_EQ(s["domain"], want[i].domain) << i;
    EXPECT_EQ(s["mode"], want[i].mode) << i;
    // value() supplies a default for a missing key, so optional fields such as reason, certPath
    // and certNotAfter may be left out by the program when they have nothing to say.
    EXPECT_EQ(s.value("reason", ""), want[i].reason) << i;
    EXPECT_EQ(s["configPath"], real(want[i].file)) << i;
    EXPECT_EQ(s.value("certPath", ""), want[i].tls ? files.cert : "") << i;
    EXPECT_EQ(s.value("keyPath", ""), want[i].tls ? files.key : "") << i;
    EXPECT_EQ(s.value("certNotAfter", int64_t{0}), want[i].tls ? notAfterMs(cert) : 0) << i;
  }

  // Identifiers recomputed from their definitions in the shell.
  const std::string instance =
      shellDigest("%s\\0%s\\0%s", {nginx_.binary(), nginx_.config(), nginx_.prefix()}).substr(0, 24);
  // site is an index into the printed list, block the position of the server block within its
  // file, counted from 1, and name the server name as written. For site 3 that is block 2 of
  // a.conf and "Both.test" with its capital, although the domain prints in lower case.
  struct Id {
    size_t site;
    std::string file, block, name;
  };
  for (const Id& id : {Id{0, nginx_.config(), "1", "main.test"}, Id{3, a, "2", "Both.test"},
                       Id{5, b, "2", "custom.test"}}) {
    const json& s = sites[id.site];
    EXPECT_EQ(s["instanceId"], instance);
    // The block ID joins instance, resolved file and block number with "|". The binding ID joins
    // the same three and the name with NUL bytes, so two names in one block share a block ID but
    // differ in binding ID. Both keep 32 characters of the digest, the instance ID 24.
    EXPECT_EQ(s["blockId"], shellDigest("%s|%s|%s", {instance, real(id.file), id.block}).substr(0, 32));
    EXPECT_EQ(s["bindingId"], shellDigest("%s\\0%s\\0%s\\0%s",
                                          {instance, real(id.file), id.block, id.name})
                                  .substr(0, 32));
  }

  // The scan is remembered in a private registry file.
  const std::string registry = work("config/nginx-bindings.json");
  // The file is readable and writable by its owner alone. The directory is checked more loosely:
  // group and others must not be able to write to it.
  EXPECT_EQ(modeOf(registry) & 0777, 0600u);
  EXPECT_EQ(modeOf(work("config")) & 0022, 0u);
  const json stored = json::parse(readText(registry));
  std::vector<std::string> printed, kept;
  for (const auto& s : sites) printed.push_back(s["bindingId"]);
  for (const auto& [id, rec] : stored["scans"].items()) kept.push_back(id);
  // Iterating a json object yields its keys in sorted order, so kept is sorted already and just
  // the printed IDs need sorting before the comparison.
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(kept, printed);
  EXPECT_EQ(stored["instances"][instance]["Prefix"], nginx_.prefix());
}

TEST_F(NginxScanBinaryTest, FailuresPrintOnlyTheirMessageAndExitWithStatusOne) {
  // An empty registry means that no registry file exists before the scan, and includeBytes of 0
  // means no large include. error is the start of the message after "Error: ".
  struct Case {
    std::string name, servers, registry;
    size_t includeBytes;
    std::string error;
  };
  // Well-formed JSON whose entry has the wrong type, so parsing succeeds and the refusal has to
  // come from reading the bindings.
  const std::string invalidRegistry = "{\"bindings\": [\"not a binding\"]}\n";
  // nginx's own reason, with the file and line it names.
  const std::string brokenAt = "nginx -T failed: exit status 1: [emerg] unexpected \"}\" in " +
                               nginx_.config() + ":";
  // The last row leaves error empty, so it pins the "Error: " prefix and the shape of the output
  // but not the wording.
  const std::vector<Case> cases = {
      {"broken configuration", "server { listen 80 }\n", "", 0, brokenAt},
      {"include of 5 MiB", "include @PREFIX@/conf.d/*.conf;\n", "", 5 << 20,
       "nginx configuration exceeds 4 MiB discovery limit"},
      {"invalid registry", "server { listen 80; server_name a.test; }\n", invalidRegistry, 0, ""},
  };
  for (const auto& c : cases) {
    // The cases share one fixture. A registry or an include left by the previous case would change
    // the outcome of the next.
    fs::remove_all(work("config"));
    fs::remove_all(nginx_.path("conf.d"));
    if (c.includeBytes > 0) {
      // Each line is 2 + 1021 + 1 = 1024 bytes, so 5 << 20 bytes take 5120 lines. They are
      // comments, which nginx accepts, so it is the scan's own 4 MiB limit that fails.
      const std::string line = "# " + std::string(1021, 'x') + "\n";
      std::string big;
      while (big.size() < c.includeBytes) big += line;
      nginx_.writeFile("conf.d/big.conf", big);
    }
    if (!c.registry.empty()) {
      fs::create_directories(work("config"));
      korvane::testing::writeAll(work("config/nginx-bindings.json"), c.registry);
    }
    ASSERT_TRUE(nginx_.writeConfig(c.servers));

    auto r = scanFixture();
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_THAT(r.errorOutput, StartsWith("Error: " + c.error)) << c.name;
    // No sites: standard output holds only the start-up's repeat of the error.
    const std::string message = r.errorOutput.substr(7, r.errorOutput.find('\n') - 7);
    // message is the first line of the error stream without the seven characters of "Error: ".
    // Comparing both streams with it in full shows that nothing else was printed.
    EXPECT_EQ(r.output, message + "\n") << c.name;
    // A failure of the scan, not of the call: no usage buries the message.
    EXPECT_EQ(r.errorOutput, "Error: " + message + "\n") << c.name;
    // A failed scan remembers nothing: a registry that couldn't be read stays byte for byte as it
    // was, and where there was none, none is created.
    if (!c.registry.empty())
      EXPECT_EQ(readText(work("config/nginx-bindings.json")), c.registry) << c.name;
    else
      EXPECT_FALSE(fs::exists(work("config/nginx-bindings.json"))) << c.name;
  }
}

TEST_F(NginxScanBinaryTest, DefaultsNameNoUsableInstance) {
  // With no flags the program has no instance to scan and must say which flag it needs.
  auto r = scan({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.errorOutput, StartsWith(std::string("Error: ") + kNoPrefix + "\n"));
}

TEST_F(NginxScanBinaryTest, InstanceWithoutUsableNamesPrintsAnEmptyList) {
  // One block has no server_name; the other has just the catch-all "_" and a regular expression.
  // None of these is a domain a site could be listed under, and that is an empty list with status
  // 0, not an error.
  ASSERT_TRUE(nginx_.writeConfig("server { listen 80; }\nserver { server_name _ ~^x$; }\n"));
  auto r = scanFixture();
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_EQ(r.output, "[]\n");
}

TEST(IndentedJSONTest, EncoderDefaultsWithTwoSpaces) {
  struct Case {
    const char* name;
    ordered_json value;
    std::string text;
  };
  // The expected texts fix the format byte for byte: empty containers stay on one line, keys keep
  // their insertion order ("z" before "a"), and <, >, & and U+2028 are written as escapes. A byte
  // that isn't UTF-8 becomes the replacement character, while Chinese text stays readable.
  const std::vector<Case> cases = {
      {"empty list", ordered_json::array(), "[]"},
      {"null", nullptr, "null"},
      {"scalars", ordered_json::array({1797487262000, true, "a"}),
       "[\n  1797487262000,\n  true,\n  \"a\"\n]"},
      {"nesting keeps key order",
       ordered_json{{"z", ordered_json::array({"x"})}, {"a", ordered_json::object()}},
       "{\n  \"z\": [\n    \"x\"\n  ],\n  \"a\": {}\n}"},
      {"HTML characters escaped", "<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"quotes, controls and line separators",
       "\"\\\n\x01\xE2\x80\xA8", "\"\\\"\\\\\\n\\u0001\\u2028\""},
      {"bytes that are not UTF-8", std::string("a\xff"), "\"a\\ufffd\""},
      {"other characters as they are", "证书", "\"证书\""},
  };
  for (const auto& c : cases) EXPECT_EQ(indentedJSON(c.value), c.text) << c.name;
}

// The scan's list printed straight from the sites reads as the same list
// printed through its JSON tree.
TEST(IndentedJSONTest, SitesPrintAsTheirTree) {
  // A site with its optional parts filled in and with strings that need each kind of escaping:
  // HTML characters, a quote, a line break, a bad byte and a line separator. The expiry is
  // negative to cover the sign.
  nginx::NginxSite full;
  full.BindingID = "b<1>";
  full.InstanceID = "i&";
  full.Domain = "证书.test";
  full.ServerNames = {"a\"\n", std::string("bad\xff"), "\xE2\x80\xA8"};
  full.Mode = "https";
  full.ConfigPath = "/c";
  full.CertPath = full.KeyPath = full.Reason = full.BlockID = full.ManagedSnippet = "x";
  full.Listens = {"80", "[::]:443"};
  full.Managed = full.AcmeHTTPEligible = full.AcmeHTTP = full.ListensIPv6 = full.ListensTLS = true;
  full.CertNotAfter = -1797487262000;
  full.CertIssuer = "R11";
  // The default site covers fields that are empty or left out, and the mixed list covers the
  // separators between sites of both kinds.
  const std::vector<std::vector<nginx::NginxSite>> lists = {
      {}, {nginx::NginxSite{}}, {full}, {full, nginx::NginxSite{}, full}};
  for (const auto& sites : lists) {
    ordered_json tree = ordered_json::array();
    for (const auto& s : sites) tree.push_back(nginx::toJson(s));
    // sitesText() writes without building the tree, so a field added to toJson() alone, or in a
    // different order, shows up here.
    EXPECT_EQ(sitesText(sites), indentedJSON(tree));
  }
}

}  // namespace
}  // namespace korvane::cli
