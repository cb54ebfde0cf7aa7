/*
 * Checks the rules for nginx settings on three levels: validate for the single fields,
 * validateNginx for the prefix requirement on top, and nginxSettings for reading a domain's
 * section from config/conf.ini. That path is relative, so the fixture builds a small tree in a
 * temporary directory and makes it the current one for the length of a test. Tests start from a
 * valid set of settings and spoil one thing at a time, or write a section and read it back. The
 * last test covers the JSON form and needs no files.
 */
#include "nginx/instance/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/ops/nginx.h"
#include "nginx/operations.h"
#include "platform/hook.h"
#include "support/temp_dir.h"

namespace korvane::nginx {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.file("nginx/conf"));
    fs::create_directories(dir_.file("config"));
    // An empty file is enough, because the tests only need a regular file at this path and never
    // run it.
    binary_ = dir_.write("nginx/nginx", "", 0755);
    config_ = dir_.write("nginx/conf/nginx.conf", "");
    prefix_ = dir_.file("nginx");
    // The current directory belongs to the whole process, so it is saved here and put back in
    // TearDown, which runs before dir_ is destroyed.
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(saved_); }

  NginxSettings valid() const { return {binary_, config_, prefix_, "127.0.0.1:443"}; }

  testing::TempDir dir_;
  std::string binary_, config_, prefix_;
  fs::path saved_;
};

TEST_F(SettingsTest, ValidateChecksEachField) {
  struct Case {
    std::string name;
    void (*change)(NginxSettings&, const std::string& dir);
    std::string error;  // empty: passes; "{dir}" is the temporary directory
  };
  // Each row changes at most one field of a valid set, so the message can only come from that
  // field. An empty prefix passes here; validateNginx is what refuses it.
  const std::vector<Case> cases = {
      {"valid", [](NginxSettings&, const std::string&) {}, ""},
      {"relative binary", [](NginxSettings& s, const std::string&) { s.Binary = "nginx/nginx"; },
       "nginx binary must be an absolute local path"},
      {"binary is a directory", [](NginxSettings& s, const std::string& d) { s.Binary = d; },
       "nginx binary is not a regular file"},
      {"config is a directory", [](NginxSettings& s, const std::string& d) { s.Config = d; },
       "nginx config is not a regular file"},
      {"relative config", [](NginxSettings& s, const std::string&) { s.Config = "conf/nginx.conf"; },
       "nginx config must be an absolute local path"},
      {"empty prefix", [](NginxSettings& s, const std::string&) { s.Prefix = ""; }, ""},
      {"relative prefix", [](NginxSettings& s, const std::string&) { s.Prefix = "nginx"; },
       "nginx prefix must be absolute"},
      {"prefix is a file", [](NginxSettings& s, const std::string& d) { s.Prefix = d + "/nginx/nginx"; },
       "nginx prefix must be an existing directory"},
      {"missing prefix", [](NginxSettings& s, const std::string& d) { s.Prefix = d + "/none"; },
       "nginx prefix must be an existing directory"},
  };
  for (const auto& c : cases) {
    NginxSettings s = valid();
    c.change(s, dir_.path());
    auto st = validate(s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(SettingsTest, AMissingBinaryWrapsTheFileSystemError) {
  NginxSettings s = valid();
  s.Binary = dir_.file("nginx/none");
  auto st = validate(s);
  ASSERT_FALSE(st);
  // message() holds the outer context alone, while isNotFound still recognises the file system
  // error wrapped beneath it.
  EXPECT_EQ(st.error().message(), "nginx binary");
  EXPECT_TRUE(platform::isNotFound(st.error()));
}

TEST_F(SettingsTest, VerifyAddressMustBeLoopbackIPAndPort) {
  struct Case {
    std::string address;
    bool ok;
  };
  // Any tested 127.x address passes, as does its IPv4-mapped IPv6 form, but a host name does not,
  // not even localhost. The port must be present but need not be a number ("abc" passes), and an
  // IPv6 address needs its brackets.
  const std::vector<Case> cases = {
      {"127.0.0.1:443", true},     {"127.0.0.2:443", true},  {"[::1]:8443", true},
      {"127.0.0.1:abc", true},     {"[::ffff:127.0.0.1]:443", true},
      {"localhost:443", false},    {"10.0.0.1:443", false},  {"[::2]:443", false},
      {"127.0.0.1", false},        {"127.0.0.1:", false},    {"::1:443", false},
      {"[::1]", false},            {"", false},              {"[127.0.0.1:443", false},
  };
  for (const auto& c : cases) {
    NginxSettings s = valid();
    s.VerifyAddress = c.address;
    auto st = validate(s);
    EXPECT_EQ(bool(st), c.ok) << c.address;
    if (!st) {
      EXPECT_EQ(st.error().text(), "TLS verification must use a local loopback IP:port");
    }
  }
}

TEST_F(SettingsTest, ValidateNginxRequiresAPrefixFirst) {
  NginxSettings s = valid();
  s.Prefix = "";
  // Both the prefix and the binary are wrong now. Getting the prefix message shows that this check
  // comes before those of validate.
  s.Binary = "relative";
  EXPECT_TRUE(validate(NginxSettings{binary_, config_, "", "127.0.0.1:443"}));
  auto st = validateNginx(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Windows Nginx requires --nginx-prefix set to its actual startup directory");
  EXPECT_TRUE(validateNginx(valid()));
}

TEST_F(SettingsTest, DomainSectionsReadAsTheyAreEnabled) {
  // Port 8443 differs from the 443 used in valid(), so a match further down shows that the address
  // was really read from the file.
  std::string full = "binary = " + binary_ + "\nconfig = " + config_ + "\nprefix = " + prefix_ +
                     "\nverify_address = 127.0.0.1:8443\n";
  struct Case {
    std::string name;
    std::string ini;
    bool enabled;
    std::string error;
  };
  // Only the exact word "true" enables a section: "True", "yes" and a missing key leave it off
  // without an error. In the last row verify_address appears twice, and the later line counts.
  const std::vector<Case> cases = {
      {"no section", "[nginx:other.test]\nenabled = true\n", false, ""},
      {"enabled True", "[nginx:site.test]\nenabled = True\n" + full, false, ""},
      {"enabled yes", "[nginx:site.test]\nenabled = yes\n" + full, false, ""},
      {"no enabled key", "[nginx:site.test]\n" + full, false, ""},
      {"enabled", "[nginx:site.test]\n" + full + "enabled = true\n", true, ""},
      {"enabled without prefix",
       "[nginx:site.test]\nenabled = true\nbinary = " + binary_ + "\nconfig = " + config_ + "\n",
       true, "Windows Nginx requires --nginx-prefix set to its actual startup directory"},
      {"enabled with a bad address",
       "[nginx:site.test]\nenabled = true\n" + full + "verify_address = 192.0.2.1:443\n", true,
       "TLS verification must use a local loopback IP:port"},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before nginxSettings reads it.
    std::ofstream("config/conf.ini", std::ios::trunc) << c.ini;
    auto got = nginxSettings("site.test");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->enabled, c.enabled) << c.name;
    if (c.enabled) {
      EXPECT_EQ(got->settings.Binary, binary_);
      EXPECT_EQ(got->settings.Config, config_);
      EXPECT_EQ(got->settings.Prefix, prefix_);
      EXPECT_EQ(got->settings.VerifyAddress, "127.0.0.1:8443");
    } else {
      // Nothing is taken over from a section that is off, even where it names a binary.
      EXPECT_EQ(got->settings.Binary, "") << c.name;
    }
  }
}

TEST_F(SettingsTest, AnUnreadableConfigurationIsAnError) {
  // A missing file is an error, whereas a missing section in a readable file just means "not
  // enabled".
  fs::remove_all("config");
  auto got = nginxSettings("site.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("加载配置文件失败: ")) << got.error().text();
}

TEST_F(SettingsTest, TheInstalledHookReadsTheSection) {
  std::ofstream("config/conf.ini") << "[nginx:site.test]\nenabled = true\n";
  // After this the agent side reaches the reader through its hook. The prefix error below shows
  // that the call both read the section and validated it.
  platform::ScopedInstall installed(installNginxOperations);
  auto got = agent::nginxOps().nginxSettingsFunc("site.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Windows Nginx requires --nginx-prefix set to its actual startup directory");
}

TEST(NginxSettingsJson, AllFourKeysAreWrittenAndReadBack) {
  NginxSettings s{"/usr/sbin/nginx", "/etc/nginx/nginx.conf", "", "127.0.0.1:443"};
  nlohmann::ordered_json j = s;
  // The comparison is on the text, so the order of the keys counts, and an empty prefix is written
  // out instead of being dropped.
  EXPECT_EQ(j.dump(),
            R"({"Binary":"/usr/sbin/nginx","Config":"/etc/nginx/nginx.conf","Prefix":"",)"
            R"("VerifyAddress":"127.0.0.1:443"})");
  auto back = j.get<NginxSettings>();
  EXPECT_EQ(back.Binary, s.Binary);
  EXPECT_EQ(back.Config, s.Config);
  EXPECT_EQ(back.Prefix, "");
  EXPECT_EQ(back.VerifyAddress, s.VerifyAddress);
  // A missing key reads as an empty string, but a value of the wrong type throws instead of being
  // converted.
  EXPECT_EQ(nlohmann::json::parse(R"({"Binary":"/x"})").get<NginxSettings>().Config, "");
  EXPECT_ANY_THROW(nlohmann::json::parse(R"({"Binary":7})").get<NginxSettings>());
}

}  // namespace
}  // namespace korvane::nginx
