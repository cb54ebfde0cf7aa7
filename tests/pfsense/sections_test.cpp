#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/store.h"
#include "pfsense/sections_file.h"
#include "pfsense/validate.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace korvane::pfsense {
namespace {

using ::testing::HasSubstr;

struct RuleCase {
  std::string input;
  std::string want;  // normalised form, or the error text
  bool ok;
};

std::string errorOr(const Result<std::string>& r) { return r ? *r : r.error().text(); }

TEST(NormalizeURL, FormsAndMessages) {
  const std::vector<RuleCase> cases = {
      {" https://192.168.1.1 ", "https://192.168.1.1", true},
      {"HTTPS://gw.example:8443/", "https://gw.example:8443", true},
      {"https://[fd00::1]:443", "https://[fd00::1]:443", true},
      {"", "Invalid pfSense URL; use a URL such as https://192.168.1.1", false},
      {"https://gw:port", "Invalid pfSense URL; use a URL such as https://192.168.1.1", false},
      {"http://192.168.1.1",
       "pfSense URL must use https://; API keys cannot be sent over plaintext HTTP", false},
      {"192.168.1.1", "pfSense URL must use https://; API keys cannot be sent over plaintext HTTP",
       false},
      {"https://admin:pw@gw", "pfSense URL cannot contain a username or password", false},
      {"https://gw/api",
       "pfSense URL must contain only scheme, host and port, without a path or query", false},
      {"https://gw?x=1",
       "pfSense URL must contain only scheme, host and port, without a path or query", false},
      {"https:gw", "pfSense URL must contain only scheme, host and port, without a path or query",
       false},
      {"https://:443", "pfSense URL is missing a hostname or IP address", false},
      {"https://gw:0", "Invalid pfSense URL port", false},
      {"https://gw:70000", "Invalid pfSense URL port", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeURL(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.input;
    EXPECT_EQ(errorOr(got), c.want) << c.input;
  }
}

TEST(NormalizeSSHAddress, FormsAndMessages) {
  const std::vector<RuleCase> cases = {
      {"192.168.1.1", "192.168.1.1:22", true},
      {" gw.example:2222 ", "gw.example:2222", true},
      {"fd00::1", "[fd00::1]:22", true},
      {"[fd00::1]", "[fd00::1]:22", true},
      {"[fd00::1]:2200", "[fd00::1]:2200", true},
      {"gw:ssh", "gw:ssh", true},
      {"gw:", "Invalid SSH port", false},
      {"gw:0", "Invalid SSH port", false},
      {"gw:no-such-service-here", "Invalid SSH port", false},
      {"gw example", "Invalid SSH address; use an address such as 192.168.1.1:22", false},
      {"admin@gw", "Invalid SSH address; use an address such as 192.168.1.1:22", false},
      {"", "Invalid SSH address; use an address such as 192.168.1.1:22", false},
      {":22", "SSH address is missing a hostname or IP address", false},
      {"[]", "SSH address is missing a hostname or IP address", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeSSHAddress(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.input;
    EXPECT_EQ(errorOr(got), c.want) << c.input;
  }
}

TEST(ParseSSHTarget, SplitsAtTheLastAt) {
  auto t = ParseSSHTarget(" admin @192.168.1.1");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->user, "admin");
  EXPECT_EQ(t->address, "192.168.1.1:22");
  EXPECT_EQ(ParseSSHTarget("@gw").error().text(),
            "SSH target must be user@host[:port], for example admin@192.168.1.1:22");
  EXPECT_EQ(ParseSSHTarget("gw").error().text(),
            "SSH target must be user@host[:port], for example admin@192.168.1.1:22");
  EXPECT_EQ(ParseSSHTarget("a@b@gw").error().text(), "Invalid SSH username (example: admin)");
}

TEST(Validate, RulesAndTheirTexts) {
  const std::string nameMsg =
      "Name must start with a lowercase letter or digit, contain only lowercase letters, digits "
      "or hyphens, and be at most 32 characters";
  EXPECT_TRUE(ValidateName("gw-1"));
  EXPECT_TRUE(ValidateName(std::string(32, 'a')));
  for (std::string bad : std::vector<std::string>{"", "-gw", "Gw", "gw_1", std::string(33, 'a')})
    EXPECT_EQ(ValidateName(bad).error().text(), nameMsg) << bad;

  EXPECT_TRUE(ValidateSSHUser("_svc.deploy-1"));
  for (std::string bad : std::vector<std::string>{"", "1admin", "Admin", "ad min"})
    EXPECT_EQ(ValidateSSHUser(bad).error().text(), "Invalid SSH username (example: admin)");

  const std::string pin = "SHA256:" + std::string(43, 'A');
  EXPECT_TRUE(ValidateHostKeyFingerprint(pin));
  for (std::string bad : {pin + "A", pin.substr(1), "SHA256:" + std::string(42, 'A') + "="})
    EXPECT_THAT(ValidateHostKeyFingerprint(bad).error().text(),
                HasSubstr("Host fingerprint must be SHA256: followed by 43 characters"));

  EXPECT_TRUE(ValidateSSHPassword(" p w "));
  for (std::string bad : {std::string(), std::string(4097, 'x'), std::string("a\nb"),
                          std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(ValidateSSHPassword(bad).error().text(),
              "SSH password must be 1-4096 bytes and cannot contain newline or NUL characters");

  EXPECT_TRUE(ValidatePfSenseAPIKey("abc.DEF_~+/=-9"));
  for (std::string bad : std::vector<std::string>{"short", "has space here", std::string(513, 'k')})
    EXPECT_EQ(ValidatePfSenseAPIKey(bad).error().text(),
              "Invalid API key format (use a key generated by pfSense REST API, without spaces)");
}

class SectionsFile : public ::testing::Test {
 protected:
  SectionsFile() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~SectionsFile() override { std::filesystem::current_path(saved_); }

  void write(const std::string& text) {
    std::filesystem::create_directories("config");
    std::ofstream("config/conf.ini", std::ios::binary) << text;
  }
  Result<PfSenseSection> load(const std::string& body) {
    write("[third.pfsense.gw]\n" + body);
    return LoadSection(config::kConfigFile, "gw");
  }

  korvane::testing::TempDir dir_;
  std::filesystem::path saved_;
};

const std::string kPin = "SHA256:" + std::string(43, 'Q');

TEST_F(SectionsFile, ParseRulesOfOneSection) {
  struct Case {
    std::string body;
    std::string error;  // empty: parses
  };
  const std::string ssh = "transport = ssh\nssh_address = 10.0.0.1\nssh_user = admin\n"
                          "ssh_host_key = " + kPin + "\n";
  const std::vector<Case> cases = {
      {"api_url = https://gw:8443//\napi_key = k\n", ""},
      {"transport = SSH\n", "third.pfsense.gw: invalid transport \"SSH\" (want api or ssh)"},
      {"transport = Api\n", "third.pfsense.gw: invalid transport \"Api\" (want api or ssh)"},
      {"api_key = k\n", "third.pfsense.gw: missing api_url"},
      {"api_url = https://gw\n", "third.pfsense.gw: missing api_key"},
      {"api_url = https://gw\napi_key = k\nverify_tls = N\n",
       "third.pfsense.gw: invalid verify_tls \"N\" (want true/false)"},
      {"api_url = https://gw\napi_key = k\nhaproxy_reload = maybe\n",
       "third.pfsense.gw: invalid haproxy_reload \"maybe\" (want true/false)"},
      {ssh + "ssh_key = /k\n", ""},
      {ssh, "third.pfsense.gw: missing ssh_key"},
      {ssh + "ssh_key = /k\nssh_password_auth = true\nssh_password_b64 = cHc=\n",
       "third.pfsense.gw: password authentication cannot include ssh_key"},
      {ssh + "ssh_key = /k\nssh_password_b64 = cHc=\n",
       "third.pfsense.gw: stored password requires ssh_password_auth"},
      {ssh + "ssh_password_auth = yes\nssh_password_b64 = !!\n",
       "third.pfsense.gw: invalid stored SSH password encoding"},
      // "a\nb"
      {ssh + "ssh_password_auth = yes\nssh_password_b64 = YQpi\n",
       "third.pfsense.gw: SSH password must be 1-4096 bytes and cannot contain newline or NUL "
       "characters"},
      {"transport = ssh\nssh_address = bad host\n",
       "third.pfsense.gw: ssh_address: Invalid SSH address; use an address such as "
       "192.168.1.1:22"},
      {"transport = ssh\nssh_address = gw\nssh_user = Root\n",
       "third.pfsense.gw: ssh_user: Invalid SSH username (example: admin)"},
  };
  for (const auto& c : cases) {
    auto got = load(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(SectionsFile, DefaultsAndNormalisationOnLoad) {
  auto api = load("api_url = https://gw:8443/api//\napi_key = k\nverify_tls = \n");
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->Transport, "api");
  EXPECT_EQ(api->APIURL, "https://gw:8443/api");
  EXPECT_TRUE(api->VerifyTLS);
  EXPECT_TRUE(api->HAProxyReload);
  EXPECT_EQ(api->Label(), "https://gw:8443/api");

  auto off = load("api_url = https://gw\napi_key = k\nverify_tls = no\nhaproxy_reload = off\n");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->VerifyTLS);
  EXPECT_FALSE(off->HAProxyReload);

  auto ssh = load("transport = ssh\nssh_address = fd00::1\nssh_user = admin\nssh_host_key = " +
                  kPin + "\nssh_password_auth = true\nssh_password_b64 = IHB3IA==\n");
  ASSERT_TRUE(ssh) << ssh.error().text();
  EXPECT_EQ(ssh->SSH.Address, "[fd00::1]:22");
  EXPECT_EQ(ssh->SSH.Password, " pw ");
  EXPECT_EQ(ssh->Label(), "ssh://admin@[fd00::1]:22");
}

TEST_F(SectionsFile, OnlyTheDevicesOwnKeysCount) {
  // A parent section "third.pfsense" must not lend its keys to a device.
  write("[third.pfsense]\napi_url = https://other\napi_key = stolen-key\n"
        "[third.pfsense.gw]\ntransport = api\n");
  auto got = LoadSection(config::kConfigFile, "gw");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "third.pfsense.gw: missing api_url");
}

TEST_F(SectionsFile, MissingSectionAndFile) {
  EXPECT_THAT(LoadSection(config::kConfigFile, "gw").error().text(), HasSubstr("load config/conf.ini: "));
  auto none = LoadSections(config::kConfigFile);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->valid.empty() && none->invalid.empty());
  EXPECT_FALSE(LoadAllPfSenseSections(config::kConfigFile));
  write("[third.pfsense.other]\napi_url = https://o\napi_key = k\n");
  EXPECT_EQ(LoadSection(config::kConfigFile, "gw").error().text(),
            "pfSense \"gw\" not found; run pfsense add first");
}

TEST_F(SectionsFile, ListsValidByNameAndInvalidInFileOrder) {
  write("[third.pfsense.zz]\napi_url = https://z\napi_key = k\n"
        "[third.pfsense.bad2]\ntransport = x\n"
        "[third.pfsense.aa]\napi_url = https://a\napi_key = k\n"
        "[third.pfsense.aa.targets]\nA.example = ref1\nb.example =  \n"
        "[third.pfsense.bad1]\napi_key = k\n");
  auto all = LoadSections(config::kConfigFile);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->valid.size(), 2u);
  EXPECT_EQ(all->valid[0].Name, "aa");
  EXPECT_EQ(all->valid[1].Name, "zz");
  ASSERT_EQ(all->invalid.size(), 2u);
  EXPECT_EQ(all->invalid[0].Name, "bad2");
  EXPECT_EQ(all->invalid[1].Name, "bad1");
  auto strict = LoadAllPfSenseSections(config::kConfigFile);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().text(), HasSubstr("third.pfsense.bad2"));
  auto refs = LoadTargetRefIDs(config::kConfigFile, "aa");
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, std::set<std::string>{"ref1"});
}

TEST_F(SectionsFile, TargetsForDomain) {
  write("[third.pfsense.gw]\napi_url = https://gw\napi_key = k\n"
        "[third.pfsense.gw.targets]\nwww.example = refA\n"
        "[third.pfsense.lost.targets]\nother.example = refB\n");
  auto t = LoadTargetsForDomain(config::kConfigFile, "www.example");
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].Name, "gw");
  EXPECT_EQ((*t)[0].RefID, "refA");
  EXPECT_EQ((*t)[0].Label(), "https://gw");
  EXPECT_EQ(LoadTargetsForDomain(config::kConfigFile, "other.example").error().text(),
            "missing parent section \"third.pfsense.lost\" for targets "
            "\"third.pfsense.lost.targets\"");
}

TEST_F(SectionsFile, RenderMovesTheSectionLastKeepsTargetsAndStaysPrivate) {
  write("[third.mirvo]\napi_url = https://m\n"
        "[third.pfsense.gw]\napi_url = https://old\napi_key = old-key-1\n"
        "[third.pfsense.gw.targets]\nwww.example = refA\n"
        "[other]\nx = 1\n");
  ::chmod("config/conf.ini", 0600);
  PfSenseSection s;
  s.Name = "gw";
  s.APIURL = "https://new:8443";
  s.APIKey = "new-key-123";
  s.VerifyTLS = false;
  auto existed = writePfSenseSection(s);
  ASSERT_TRUE(existed) << existed.error().text();
  EXPECT_TRUE(*existed);
  EXPECT_EQ(korvane::testing::readAll("config/conf.ini"),
            "[third.mirvo]\r\napi_url = https://m\r\n\r\n"
            "[third.pfsense.gw.targets]\r\nwww.example = refA\r\n\r\n"
            "[other]\r\nx = 1\r\n\r\n"
            "[third.pfsense.gw]\r\napi_url        = https://new:8443\r\n"
            "api_key        = new-key-123\r\nverify_tls     = false\r\n"
            "haproxy_reload = true\r\n");
  struct stat st{};
  ASSERT_EQ(::stat("config/conf.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PfSenseSection ssh;
  ssh.Name = "old";
  ssh.Transport = "ssh";
  ssh.HAProxyReload = false;
  ssh.SSH = {"10.0.0.1:22", "admin", "", kPin, true, "p w"};
  ASSERT_TRUE(writePfSenseSection(ssh));
  auto back = LoadSection(config::kConfigFile, "old");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->SSH.Password, "p w");
  EXPECT_FALSE(back->HAProxyReload);
  EXPECT_THAT(korvane::testing::readAll("config/conf.ini"),
              HasSubstr("[third.pfsense.old]\r\ntransport         = ssh\r\n"
                        "ssh_address       = 10.0.0.1:22\r\nssh_user          = admin\r\n"
                        "ssh_password_auth = true\r\nssh_password_b64  = cCB3\r\n"));
}

TEST_F(SectionsFile, FirstWriteMakesAPrivateFileAndDirectory) {
  PfSenseSection s;
  s.Name = "gw";
  s.APIURL = "https://gw";
  s.APIKey = "key-12345";
  auto existed = writePfSenseSection(s);
  ASSERT_TRUE(existed) << existed.error().text();
  EXPECT_FALSE(*existed);
  struct stat st{};
  ASSERT_EQ(::stat("config", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat("config/conf.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::pfsense
