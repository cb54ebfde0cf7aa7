/*
 * Checks how a call to nginx is built from the settings, passed through the trust check, run, and
 * turned into an error when it fails. The argument list is compared directly. Building and running
 * use small programs in a temporary folder, mostly shell scripts, while a replaced trust check
 * records the paths it is given. The last tests start an installed nginx with the real trust check
 * and look at the certificate it presents after a reload.
 */
#include "nginx/instance/command.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nginx/instance/binary_trust.h"
#include "nginx/instance/tls_verify.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/nginx_instance.h"
#include "support/swap_after_check_env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace korvane::nginx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(NginxArgs, ConfigPrefixAndAction) {
  struct Case {
    std::string config, prefix, action;
    std::vector<std::string> args;
  };
  // The prefix always ends in a single slash: "/opt/nginx//" becomes "/opt/nginx/", "/" stays as
  // it is, and an empty prefix drops -p altogether. An unknown action such as "anything" turns
  // into a reload here, so refusing bad actions is left to nginxCommand.
  const std::vector<Case> cases = {
      {"/opt/nginx/conf/nginx.conf", "/opt/nginx", "test",
       {"-c", "/opt/nginx/conf/nginx.conf", "-p", "/opt/nginx/", "-t"}},
      {"/opt/nginx/conf/nginx.conf", "/opt/nginx//", "reload",
       {"-c", "/opt/nginx/conf/nginx.conf", "-p", "/opt/nginx/", "-s", "reload"}},
      {"/etc/nginx/nginx.conf", "", "dump", {"-c", "/etc/nginx/nginx.conf", "-T"}},
      {"/etc/nginx/nginx.conf", "/", "anything", {"-c", "/etc/nginx/nginx.conf", "-p", "/", "-s", "reload"}},
      // A backslash is an ordinary file-name character here.
      {"/srv/a\\b/nginx.conf", "/srv/a\\b", "test", {"-c", "/srv/a\\b/nginx.conf", "-p", "/srv/a\\b/", "-t"}},
  };
  for (const auto& c : cases) {
    NginxSettings s{"/usr/sbin/nginx", c.config, c.prefix, "127.0.0.1:443"};
    EXPECT_THAT(nginxArgs(s, c.action), ElementsAreArray(c.args)) << c.action << " " << c.prefix;
  }
}

// Settings over files in a temporary directory; the trust check is recorded
// and answers as the test says.
class CommandTest : public ::testing::Test {
 protected:
  // The configuration can be empty because the scripts run by these tests do not read it.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("conf"));
    config_ = dir_.write("conf/nginx.conf", "");
  }

  NginxSettings withBinary(const std::string& binary) const {
    return {binary, config_, dir_.path(), "127.0.0.1:443"};
  }
  // The default mode makes the script executable; passing 0644 gives a program that cannot be
  // started.
  std::string script(const std::string& name, const std::string& body, unsigned mode = 0755) {
    return dir_.write(name, "#!/bin/sh\n" + body, mode);
  }

  testing::TempDir dir_;
  std::string config_;
  std::vector<std::string> checked_;
  std::optional<std::string> trustError_;
  // The decltype operand is not evaluated and only names the type of the override handle. The
  // member is declared last, so it is destroyed before checked_ and trustError_, which its lambda
  // uses through `this`.
  decltype(checkNginxBinaryTrustFunc.override({})) trust_ =
      checkNginxBinaryTrustFunc.override([this](const std::string& path) -> Status {
        checked_.push_back(path);
        if (trustError_) return fail(*trustError_);
        return {};
      });
};

TEST_F(CommandTest, SettingsThenActionThenTrust) {
  std::string binary = script("nginx", "exit 0\n");
  // Both the relative program path and the action are wrong here, and the settings error must win.
  auto badSettings = nginxCommand(kNginxCommandLimit, "restart", withBinary("nginx"));
  ASSERT_FALSE(badSettings);
  EXPECT_EQ(badSettings.error().text(), "nginx binary must be an absolute local path");

  auto badAction = nginxCommand(kNginxCommandLimit, "restart", withBinary(binary));
  ASSERT_FALSE(badAction);
  EXPECT_EQ(badAction.error().text(), "unsupported Nginx action");
  // Neither failure above may reach the trust check, so no path has been recorded yet.
  EXPECT_TRUE(checked_.empty());

  trustError_ = binary + " 允许 Everyone 写入";
  auto untrusted = nginxCommand(kNginxCommandLimit, "test", withBinary(binary));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), "nginx 程序位置不安全：" + *trustError_);
  // The trust error is also kept as a cause, so a caller can read it without the prefix added to
  // the message.
  ASSERT_EQ(untrusted.error().causes().size(), 1u);
  EXPECT_EQ(untrusted.error().causes()[0].text(), *trustError_);
}

TEST_F(CommandTest, RunsTheCheckedFileInThePrefix) {
  std::string binary = script("nginx", "exit 0\n");
  // Started through a link, the command must check and run the target, so both lists below hold
  // the resolved path. /bin/sh is made canonical for the same reason, as it is often a link
  // itself.
  std::filesystem::create_symlink(binary, dir_.file("link"));
  auto cmd = nginxCommand(std::chrono::seconds(3), "dump", withBinary(dir_.file("link")));
  ASSERT_TRUE(cmd) << cmd.error().text();
  // The script's interpreter is checked as the program is.
  EXPECT_THAT(checked_, ElementsAre(binary, std::filesystem::canonical("/bin/sh").string()));
  EXPECT_THAT(cmd->argv, ElementsAre(binary, "-c", config_, "-p", dir_.path() + "/", "-T"));
  EXPECT_EQ(cmd->workingDir, dir_.path());
  EXPECT_EQ(cmd->timeout, std::chrono::seconds(3));
  EXPECT_FALSE(cmd->environment.has_value());
}

// A local user who swaps another program in after the check gains nothing:
// what runs is the binary checked through its descriptor. (A script runs by
// its path, whose folders the trust check keeps out of such a user's reach.)
TEST_F(CommandTest, TheFileCheckedIsTheFileThatRuns) {
  std::string binary = dir_.file("nginx");
  // A compiled program is needed because scripts run by their path. It prints nothing and exits 0,
  // while the planted script prints a word and exits 1, so the result tells which of the two ran.
  std::filesystem::copy_file("/bin/true", binary);
  std::string planted = script("planted", "echo planted\nexit 1\n");
  testing::SwapAfterCheckEnv swapping(binary, planted);
  // Declared outside the scope so the result outlives the swapped environment; it starts as a
  // failure, so a run that did not happen cannot pass.
  Result<platform::RunResult> run = fail("not run");
  {
    platform::ScopedEnv scoped(swapping);
    auto cmd = nginxCommand(std::chrono::seconds(5), "test", withBinary(binary));
    ASSERT_TRUE(cmd) << cmd.error().text();
    run = platform::runProcess(*cmd);
  }
  // Without this check the test would also pass if no swap had taken place.
  EXPECT_TRUE(swapping.swapped());
  EXPECT_EQ(testing::readAll(binary), "#!/bin/sh\necho planted\nexit 1\n");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "");
}

TEST_F(CommandTest, FailedRunsCarryTheActionErrorAndOutput) {
  std::string longOutput = std::string(5000, 'x');
  struct Case {
    std::string name, body, action, expected;
    unsigned mode = 0755;
  };
  // Output is trimmed at both ends, so the first case leaves just "bad config line". The second
  // prints 5000 characters and keeps the first 4096. A killed program reports its signal, and with
  // no output the message ends in ": ".
  const std::vector<Case> cases = {
      {"exit 3 with output", "printf '  \\n  bad config line\\n\\n'\nexit 3\n", "test",
       "nginx test: exit status 3: bad config line"},
      {"output cut to 4096 bytes", "printf '%5000s' '' | tr ' ' x\nexit 1\n", "reload",
       "nginx reload: exit status 1: " + longOutput.substr(0, 4096)},
      {"killed", "kill -9 $$\n", "test", "nginx test: signal: 9: "},
  };
  for (const auto& c : cases) {
    // The position in the table gives each script its own file name, from nginx-0 upwards.
    auto st = runNginx(withBinary(script("nginx-" + std::to_string(&c - cases.data()), c.body)),
                       c.action);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.expected) << c.name;
  }
  EXPECT_TRUE(runNginx(withBinary(script("ok", "exit 0\n")), "test"));
}

TEST_F(CommandTest, AProgramThatCannotStartFails) {
  auto st = runNginx(withBinary(script("nginx", "exit 0\n", 0644)), "reload");
  ASSERT_FALSE(st);
  // Only the two ends of the message are fixed: the action in front, and the empty output after
  // the last colon. The system's own error text stands between them.
  EXPECT_TRUE(st.error().text().starts_with("nginx reload: ")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": ")) << st.error().text();
}

// Debian's nginx under its own prefix, trust checked for real.
class RunNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NginxInstance::available()) GTEST_SKIP() << "nginx is not installed";
    // The certificate files must exist before the start, because nginx refuses a configuration
    // whose certificate it cannot load.
    nginx_.writeCert("site", first_);
    auto st = nginx_.start(servers());
    ASSERT_TRUE(st) << st.error().text();
    settings_ = {nginx_.binary(), nginx_.config(), nginx_.prefix(), nginx_.verifyAddress()};
  }
  // The file names match what writeCert("site", ...) creates, so writing "site" again replaces the
  // pair that this block uses.
  std::string servers() const {
    return "server {\n  listen 127.0.0.1:@PORT0@ ssl;\n  server_name site.test;\n"
           "  ssl_certificate " + nginx_.path("certs/site.crt") + ";\n"
           "  ssl_certificate_key " + nginx_.path("certs/site.key") + ";\n}\n";
  }

  testing::TestCert first_ = testing::makeLeaf({"site.test"});
  testing::NginxInstance nginx_;
  NginxSettings settings_;
};

TEST_F(RunNginxTest, TestAndReloadServeTheNewCertificate) {
  EXPECT_TRUE(runNginx(settings_, "test"));
  auto second = testing::makeLeaf({"site.test"});
  // The running server goes on presenting the first certificate until it is reloaded, so the new
  // fingerprint below proves that the reload took effect.
  nginx_.writeCert("site", second);
  auto reloaded = runNginx(settings_, "reload");
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto seen = verifyNginxTLS(settings_, "site.test", util::certificateFingerprint(second.der));
  EXPECT_TRUE(seen) << seen.error().text();
}

TEST_F(RunNginxTest, ABrokenConfigurationFailsTheTest) {
  // "bogus" is not a valid listen parameter, so nginx rejects the file while parsing it.
  nginx_.writeFile("conf/nginx.conf", "events {}\nhttp { server { listen 127.0.0.1:1 bogus; } }\n");
  auto st = runNginx(settings_, "test");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("nginx test: exit status 1: ")) << st.error().text();
  EXPECT_NE(st.error().text().find("[emerg]"), std::string::npos) << st.error().text();
  // Testing a configuration only parses it in a separate process, so the server started earlier
  // must still be running.
  EXPECT_NE(nginx_.masterPid(), 0);
}

}  // namespace
}  // namespace korvane::nginx
