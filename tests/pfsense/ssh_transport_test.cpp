// The SSH transport against a real OpenSSH server: pinned host keys checked
// before any authentication, the host-key scan, the agent's keys, and the
// exchange with its output limits.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pfsense/connections.h"
#include "pfsense/errors.h"
#include "pfsense/ssh/ssh_keys.h"
#include "pfsense/ssh/ssh_remote.h"
#include "device_fixture.h"
#include "support/pfsense/ssh_rig.h"
#include "util/token.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using korvane::testing::shellOutput;
using korvane::testing::SSHRig;
using ::testing::HasSubstr;
using ::testing::Not;

const nlohmann::ordered_json kInventory{{"v", 1}, {"action", "inventory"}};

class SSHTransport : public ::testing::Test, public testing::InTempDir {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.sshdLog();
    auto key = EnsurePfSenseSSHKey("gw", false);
    ASSERT_TRUE(key) << key.error().text();
    rig_.authorize(key->publicLine);
    publicLine_ = key->publicLine;
  }
  SSHSettings settings() const {
    return SSHSettings{rig_.address(), rig_.user(), PfSenseSSHKeyPath("gw"), rig_.hostKeyPin()};
  }
  static std::string remoteReason(const Error& e) {
    auto* r = e.find<RemoteError>();
    return r ? r->Reason : std::string();
  }
  Context ctx() const { return Context().withTimeout(std::chrono::seconds(20)); }

  SSHRig rig_;
  std::string publicLine_;
};

bool sawAuthentication(const std::string& log) {
  for (auto word : {"Accepted", "Failed", "Postponed", "Invalid user", "authenticating"})
    if (log.find(word) != std::string::npos) return true;
  return false;
}

TEST_F(SSHTransport, TheScanShowsTheFingerprintThatSshKeygenPrints) {
  auto key = ScanHostKey(ctx(), rig_.address());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->fingerprint, rig_.hostKeyPin());
  EXPECT_THAT(shellOutput("ssh-keygen -lf " + rig_.hostKeyFile() + ".pub"), HasSubstr(key->fingerprint));
  EXPECT_EQ(key->type, "ssh-ed25519");
  EXPECT_FALSE(sawAuthentication(rig_.sshdLog())) << rig_.sshdLog();
}

TEST_F(SSHTransport, AWrongPinEndsBeforeAnyAuthentication) {
  auto s = settings();
  s.HostKey = "SHA256:" + std::string(43, 'A');
  auto r = runRemote(ctx(), kInventory, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<HostKeyMismatch>()) << r.error().text();
  EXPECT_THAT(Describe(r.error()), HasSubstr("SSH host fingerprint mismatch"));
  auto log = rig_.sshdLog();
  EXPECT_THAT(log, HasSubstr("Connection from 127.0.0.1"));
  EXPECT_FALSE(sawAuthentication(log)) << log;
  testing::MemoryStore store;
  auto deployed = DeploySSH(ctx(), store, s, {"gw", "ref1", true, "", "c", "k"});
  EXPECT_EQ(Reason(deployed.error()), "pfsense_host_key_mismatch");
}

TEST_F(SSHTransport, GeneratedKeysAreOpenSSHKeysWithTheirComment) {
  const std::string path = PfSenseSSHKeyPath("gw");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The public half and the comment come back out of the private key file.
  EXPECT_EQ(shellOutput("ssh-keygen -y -f " + path), publicLine_ + "\n");
  auto line = AuthorizedKeyFromFile(path, "c1");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, publicLine_.substr(0, publicLine_.rfind(' ')) + " c1");
  auto bare = GenerateSSHKey("");
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->publicLine, ::testing::MatchesRegex("ssh-ed25519 [A-Za-z0-9+/=]+"));
  auto commented = GenerateSSHKey("korvane@host");
  EXPECT_THAT(commented->publicLine, ::testing::EndsWith(" korvane@host"));
  EXPECT_THAT(commented->privatePem, HasSubstr("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
}

TEST_F(SSHTransport, KeyFileFailures) {
  auto s = settings();
  s.KeyPath = "config/none.key";
  auto missing = runRemote(ctx(), kInventory, s);
  EXPECT_EQ(remoteReason(missing.error()), "pfsense_auth_failed");
  EXPECT_EQ(Describe(missing.error()),
            "SSH private key file not found: config/none.key (run pfsense ssh-keygen first)");
  std::filesystem::create_directories("config");
  ASSERT_EQ(std::system("ssh-keygen -q -t ed25519 -N secret -f config/locked.key"), 0);
  s.KeyPath = "config/locked.key";
  auto locked = runRemote(ctx(), kInventory, s);
  EXPECT_EQ(Describe(locked.error()),
            "Cannot read SSH private key config/locked.key (passphrase-protected keys are not "
            "supported)");
  EXPECT_THAT(rig_.sshdLog(), Not(HasSubstr("Connection from")));
}

TEST_F(SSHTransport, RejectedCredentials) {
  auto s = settings();
  s.PasswordAuth = true;
  s.KeyPath.clear();
  s.Password = "not the password";
  auto pw = runRemote(ctx(), kInventory, s);
  ASSERT_FALSE(pw);
  EXPECT_EQ(remoteReason(pw.error()), "pfsense_auth_failed");
  EXPECT_EQ(Describe(pw.error()),
            "pfSense rejected the SSH username or password; verify the account and allow SSH "
            "password login on the device");
  auto other = settings();
  ASSERT_EQ(std::system("ssh-keygen -q -t ed25519 -N '' -f config/other.key"), 0);
  other.KeyPath = "config/other.key";
  auto key = runRemote(ctx(), kInventory, other);
  ASSERT_FALSE(key);
  EXPECT_EQ(Describe(key.error()),
            "pfSense rejected the SSH key; add the public key to this user's Authorized SSH Keys "
            "and enable SSH");
}

TEST_F(SSHTransport, TheExchangeReadsTheResultAndTheErrorTail) {
  // The program arrives on standard input behind the request prefix.
  rig_.setCommand(
      "in=$(cat | head -c 38); printf 'noise\\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":1,"
      "\"data\":{\"in\":\"%s\"}}\\n' \"$in\"");
  auto r = runRemote(ctx(), kInventory, settings());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["in"], "<?php $BRISVAL_REQUEST = '" +
                           util::base64Encode(kInventory.dump()).substr(0, 12));

  rig_.setCommand("cat >/dev/null; echo 'PHP Parse error: boom' >&2; echo nothing");
  auto noResult = runRemote(ctx(), kInventory, settings());
  ASSERT_FALSE(noResult);
  EXPECT_THAT(Describe(noResult.error()),
              ::testing::EndsWith("/usr/local/bin/php exists；stderr：PHP Parse error: boom"));

  // More than 4 MiB before the marker: the marker is cut away.
  rig_.setCommand("cat >/dev/null; head -c 4200000 /dev/zero | tr '\\0' x; "
                  "printf '\\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":1}\\n'");
  auto cut = runRemote(ctx(), kInventory, settings());
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text(), HasSubstr("pfSense returned no result"));
}

// Peak resident memory of this process in KiB (VmHWM).
long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

TEST_F(SSHTransport, AFloodOnStandardErrorIsDrainedAndCapped) {
  // 200 MB on standard error, then the answer: memory stays flat and the
  // answer counts.
  rig_.setCommand("cat >/dev/null; head -c 200000000 /dev/zero | tr '\\0' e >&2; "
                  "printf '\\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":7}\\n'");
  const long before = peakResidentKiB();
  auto r = runRemote(Context().withTimeout(std::chrono::seconds(120)), kInventory, settings());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 7);
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024);

  // Without an answer the message shows the end of what was kept.
  rig_.setCommand("cat >/dev/null; head -c 20000000 /dev/zero | tr '\\0' e >&2; echo last >&2");
  auto none = runRemote(ctx(), kInventory, settings());
  ASSERT_FALSE(none);
  EXPECT_THAT(Describe(none.error()), ::testing::EndsWith("；stderr：" + std::string(160, 'e')));
}

TEST_F(SSHTransport, EndlessOutputEndsTheExchangeAtTheCap) {
  rig_.setCommand("cat >/dev/null; yes");
  auto r = runRemote(Context().withTimeout(std::chrono::seconds(60)), kInventory, settings());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("pfSense returned no result"));
}

TEST_F(SSHTransport, ACompleteAnswerCountsWhileAChildKeepsTheChannelOpen) {
  // The child writes on until the closed channel stops it.
  rig_.setCommand(
      "cat >/dev/null; printf '\\nBRISVAL-RESULT:{\"ok\":true,\"protocol\":1,\"data\":3}\\n'; "
      "(while sleep 0.2; do echo . >&2; done) &");
  auto r = runRemote(Context().withTimeout(std::chrono::seconds(60)), kInventory, settings());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 3);
}

TEST_F(SSHTransport, ACanceledExchangeEndsPromptly) {
  rig_.setCommand("cat >/dev/null; sleep 30");
  platform::CancelToken token;
  Context c(token);
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = runRemote(c, kInventory, settings());
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isContextError(r.error())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvane::pfsense
