// The pfsense commands over SSH through the real program against the sshd
// rig and the stand-in device.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copied_program.h"
#include "platform/process.h"
#include "support/cert_factory.h"
#include "support/file_helpers.h"
#include "support/pfsense/ssh_rig.h"
#include "support/temp_dir.h"
#include "util/token.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::readAll;
using korvane::testing::shellOutput;
using korvane::testing::SSHRig;
using ::testing::HasSubstr;
using ::testing::Not;

// Pairs a copied program with an sshd rig whose device holds one certificate, ref1. No server is
// involved: the tests use just the local commands and what they leave in work/config.
class PfSenseSSHCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok()) << rig_.sshdLog();
    for (const char* d : {"bin", "home", "tmp", "work"}) fs::create_directories(dir_.path() + "/" + d);
    fs::copy_file(KORVANE_BIN, dir_.path() + "/bin/korvane");
    auto leaf = korvane::testing::makeLeaf({"www.example"});
    // The device's configuration holds the certificate as base64 of its PEM text. The description
    // "Web site" is what "list-certs" has to show later.
    rig_.writeFile("conf/config.json",
                   "{\"revision\":{\"time\":\"1\"},\"cert\":[{\"refid\":\"ref1\",\"descr\":\"Web site\","
                   "\"type\":\"server\",\"crt\":\"" + util::base64Encode(leaf.certPem) + "\"}]}");
  }

  platform::RunResult run(std::vector<std::string> args, std::string input = "") {
    return korvane::testing::runCopiedProgram(dir_.path(), args, std::move(input));
  }
  std::string conf() const { return readAll(dir_.path() + "/work/config/conf.ini"); }

  SSHRig rig_;
  korvane::testing::TempDir dir_;
};

// The steps build on each other: the key has to exist before the rig can authorize it, and "add"
// needs both an authorized key and the pin of the host key.
TEST_F(PfSenseSSHCliTest, KeygenScanAndAddWithAPinnedHostKey) {
  auto keygen = run({"pfsense", "ssh-keygen", "--name", "gw"});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.errorOutput;
  EXPECT_THAT(keygen.output, HasSubstr("Generated SSH key config/pfsense-gw.key (private key stays on this host).\n"));
  const std::string keyFile = dir_.path() + "/work/config/pfsense-gw.key";
  // The private key may be read and written by its owner alone.
  EXPECT_EQ(korvane::testing::modeOf(keyFile), 0600u);
  // Derives the public key from the private key file with OpenSSH, so the line the program printed
  // is checked against an independent source. It has to be the last line of the output, character
  // for character.
  std::string line = shellOutput("ssh-keygen -y -f " + keyFile);
  ASSERT_THAT(line, ::testing::StartsWith("ssh-ed25519 "));
  EXPECT_THAT(keygen.output, ::testing::EndsWith("\n" + line));
  // Without this the device would refuse the new key when "add" logs in.
  rig_.authorize(line);

  auto scan = run({"pfsense", "ssh-scan", "--address", rig_.address()});
  ASSERT_EQ(scan.exitCode, 0) << scan.errorOutput;
  EXPECT_THAT(scan.output, HasSubstr("SSH host key for " + rig_.address() + " (ssh-ed25519):\n\n" +
                                     rig_.hostKeyPin() + "\n\n"));
  // OpenSSH computes the fingerprint from the key file as well, which ties the pin to the format
  // administrators see there.
  EXPECT_THAT(shellOutput("ssh-keygen -lf " + rig_.hostKeyFile() + ".pub"), HasSubstr(rig_.hostKeyPin()));

  auto add = run({"pfsense", "add", "--name", "gw", "--ssh", "root@" + rig_.address(), "--host-key",
                  rig_.hostKeyPin()});
  ASSERT_EQ(add.exitCode, 0) << add.output << add.errorOutput;
  EXPECT_THAT(add.output, HasSubstr("Added pfSense \"gw\" (ssh://root@" + rig_.address() +
                                    "); found 1 certificates.\npfSense version: 2.4.4-RELEASE-p3\n"));
  EXPECT_THAT(add.output, HasSubstr("SSH private key stays in the local config/ directory."));
  EXPECT_THAT(conf(), HasSubstr(rig_.hostKeyPin()));

  auto certs = run({"pfsense", "list-certs", "--target", "gw"});
  ASSERT_EQ(certs.exitCode, 0) << certs.errorOutput;
  EXPECT_THAT(certs.output, HasSubstr("| ref1  | Web site "));
}

// The password is supplied on standard input, but there is no terminal on which the host key could
// be confirmed, so the command has to give up.
TEST_F(PfSenseSSHCliTest, PasswordAuthWithoutPinOrConsoleNeverConnects) {
  auto add = run({"pfsense", "add", "--name", "gw", "--ssh", "root@" + rig_.address(), "--password-auth"},
                 "secret\n");
  EXPECT_EQ(add.exitCode, 1);
  EXPECT_THAT(add.errorOutput,
              HasSubstr("First connection requires an interactive terminal to confirm the device "
                        "fingerprint, or an explicitly verified --host-key"));
  // With no connection in the sshd log, the refusal came before the password could have been sent
  // anywhere.
  EXPECT_THAT(rig_.sshdLog(), Not(HasSubstr("Connection from")));
  // A refused "add" must not leave a half-made device section behind.
  EXPECT_THAT(conf(), Not(HasSubstr("third.pfsense")));
}

}  // namespace
}  // namespace korvane::cli
