/*
 * Exercises adding, listing and removing pfSense connections, looking up saved host fingerprints,
 * and creating or rotating SSH keys. The fixture combines a temporary working directory, where
 * configuration, state and key files land, with a device double that answers over HTTPS. Tests
 * either go through the public calls or plant a configuration text first, then inspect the
 * resulting files. Key generation is replaced by overrides, so the key contents are predictable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/store.h"
#include "device_fixture.h"
#include "pfsense/connections.h"
#include "pfsense/device_ops.h"
#include "pfsense/sections_file.h"
#include "work_dir.h"

namespace korvane::pfsense {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using korvane::testing::readAll;
using testing::DeviceFixture;
using testing::InTempDir;

// Has the shape of an OpenSSH SHA-256 fingerprint: 32 bytes are 256 bits, which take 43 base64
// characters of 6 bits when the padding is left off.
const std::string kPin = "SHA256:" + std::string(43, 'Q');
const std::string kOtherPin = "SHA256:" + std::string(43, 'R');

class Connections : public ::testing::Test, public InTempDir, public DeviceFixture {
 protected:
  // This one certificate is what the inventory count and the approval "ref1" in the tests refer
  // to.
  Connections() { device().addCert({.refid = "ref1", .crt = korvane::testing::makeLeaf({"a.example"}).certPem}); }
  // The trailing slash is deliberate input: the stored URL is expected without it.
  PfSenseAddOptions rest() { return {.name = "gw", .url = device().url() + "/"}; }

  // Kept as a member so that the override outlives the constructor and covers the test body.
  decltype(newPfSenseClient.override({})) trustCA_ = trustingClients();
};

TEST_F(Connections, AddStoresTheTrimmedKeyAndTheInventory) {
  auto added = AddPfSense(Context(), " test-api-key-0001\t", rest());
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->url, device().url());
  EXPECT_FALSE(added->updated);
  auto s = LoadSection(config::kConfigFile, "gw");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->APIKey, "test-api-key-0001");
  auto state = readPfSenseState();
  ASSERT_TRUE(state);
  // Adding also scans the device, so the state already holds its single certificate and a scan
  // time.
  EXPECT_EQ(state->at("gw").Inv.Certs.size(), 1u);
  EXPECT_FALSE(state->at("gw").ScannedAt.empty());
}

TEST_F(Connections, AFailedConnectionTestWritesNothing) {
  device().setRESTInstalled(false);
  auto added = AddPfSense(Context(), "test-api-key-0001", rest());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "Connection test failed: REST API not found on pfSense; use SSH for older devices, or "
            "install pfSense-pkg-RESTAPI v2");
  // The connection test runs before either file is written, so a failure leaves no half-added
  // connection behind.
  EXPECT_FALSE(std::filesystem::exists(config::kConfigFile));
  EXPECT_FALSE(std::filesystem::exists(pfsenseStatePath()));
}

TEST_F(Connections, ReAddingReplacesTheSectionAndKeepsItsApprovals) {
  // The old section comes first, its approvals sit in a separate targets section, and an unrelated
  // section follows.
  writeConf("[third.pfsense.gw]\napi_url = https://old\napi_key = old-key-0001\n"
            "[third.pfsense.gw.targets]\na.example = ref1\n[other]\nx = 1\n");
  auto added = AddPfSense(Context(), "test-api-key-0001", rest());
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(added->updated);
  const std::string text = readAll(config::kConfigFile);
  // The replaced section is expected after [other]. The input has plain \n line ends and the
  // result \r\n, even in the targets section that was carried over.
  EXPECT_LT(text.find("[other]"), text.find("[third.pfsense.gw]\r\n"));
  EXPECT_THAT(text, HasSubstr("[third.pfsense.gw.targets]\r\na.example = ref1"));
  EXPECT_THAT(text, Not(HasSubstr("old-key-0001")));
  auto listed = ListPfSense();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The approved set comes from the value of the targets entry, a.example = ref1, and not from its
  // domain.
  EXPECT_EQ((*listed)[0].Approved, std::set<std::string>{"ref1"});
}

TEST_F(Connections, AddRulesComeFirst) {
  // Each call breaks one rule and expects that rule's own message, not one starting with
  // "Connection test failed", which shows that the input is checked before a device is contacted.
  EXPECT_THAT(AddPfSense(Context(), "test-api-key-0001", {.name = "GW", .url = "https://x"}).error().text(),
              HasSubstr("Name must start"));
  EXPECT_THAT(AddPfSense(Context(), "test-api-key-0001", {.name = "gw", .url = "http://x"}).error().text(),
              HasSubstr("must use https://"));
  EXPECT_THAT(AddPfSense(Context(), "bad key", rest()).error().text(), HasSubstr("Invalid API key format"));
  PfSenseAddOptions ssh{.name = "gw", .ssh = "admin@10.0.0.1", .hostKey = kPin, .passwordAuth = true};
  EXPECT_EQ(AddPfSenseSSH(Context(), ssh).error().text(),
            "SSH password must be supplied through the password input");
  // The same options are reused with a key path added, so the password is now present and the
  // clash with the key is what gets reported.
  ssh.key = "/k";
  EXPECT_EQ(AddPfSenseSSHPassword(Context(), "pw", ssh).error().text(),
            "Password authentication cannot be combined with --key");
  // The default key path is used even before its key exists; the connection
  // test then fails on the key file and nothing is written.
  auto noKey = AddPfSenseSSH(Context(), {.name = "gw", .ssh = "admin@10.0.0.1", .hostKey = kPin});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(),
            "Connection test failed: SSH private key file not found: " + PfSenseSSHKeyPath("gw") +
                " (run pfsense ssh-keygen first)");
  EXPECT_FALSE(std::filesystem::exists(config::kConfigFile));
}

TEST_F(Connections, SavedPinsOfAnAddress) {
  const std::string ssh = "transport = ssh\nssh_user = admin\nssh_key = /k\n";
  // Sections a and b name the same device, because a missing port means 22, and their equal pins
  // count as one. Section c has an unusable address and must not spoil the lookup.
  writeConf("[third.pfsense.a]\n" + ssh + "ssh_address = 10.0.0.1:22\nssh_host_key = " + kPin +
            "\n[third.pfsense.b]\n" + ssh + "ssh_address = 10.0.0.1\nssh_host_key = " + kPin +
            "\n[third.pfsense.c]\n" + ssh + "ssh_address = bad host\nssh_host_key = x\n");
  EXPECT_EQ(SavedPfSenseHostKey("10.0.0.1:22").value(), kPin);
  // An address without a saved pin yields an empty string as a success, not an error.
  EXPECT_EQ(SavedPfSenseHostKey("10.0.0.2:22").value(), "");
  // Now b disagrees with a about the same device, so neither pin may be picked.
  writeConf("[third.pfsense.a]\n" + ssh + "ssh_address = 10.0.0.1:22\nssh_host_key = " + kPin +
            "\n[third.pfsense.b]\n" + ssh + "ssh_address = 10.0.0.1\nssh_host_key = " + kOtherPin + "\n");
  EXPECT_EQ(SavedPfSenseHostKey("10.0.0.1:22").error().text(),
            "Conflicting saved pfSense device fingerprints; review the local connection configuration");
  // Here the address matches, so the malformed pin is an error; in the first configuration a bad
  // pin was passed over along with its bad address.
  writeConf("[third.pfsense.a]\n" + ssh + "ssh_address = 10.0.0.1:22\nssh_host_key = nope\n");
  EXPECT_EQ(SavedPfSenseHostKey("10.0.0.1:22").error().text(),
            "Saved pfSense device fingerprint is invalid; review the local connection configuration");
}

TEST_F(Connections, RemoveDeletesOnlyTheDefaultKeyFile) {
  korvane::testing::writeAll(PfSenseSSHKeyPath("gw"), "key");
  korvane::testing::writeAll("config/own.key", "key");
  const std::string ssh = "transport = ssh\nssh_user = admin\nssh_address = 10.0.0.1\nssh_host_key = " + kPin + "\n";
  // gw uses the default key path, own points to a key file elsewhere, and only has approvals but
  // no connection section, yet can still be removed.
  writeConf("[third.pfsense.gw]\n" + ssh + "ssh_key = " + PfSenseSSHKeyPath("gw") +
            "\n[third.pfsense.own]\n" + ssh + "ssh_key = config/own.key\n"
            "[third.pfsense.only.targets]\na.example = ref1\n");
  ASSERT_TRUE(RemovePfSense("gw"));
  EXPECT_FALSE(std::filesystem::exists(PfSenseSSHKeyPath("gw")));
  ASSERT_TRUE(RemovePfSense("own"));
  EXPECT_TRUE(std::filesystem::exists("config/own.key"));
  ASSERT_TRUE(RemovePfSense("only"));
  EXPECT_THAT(readAll(config::kConfigFile), Not(HasSubstr("third.pfsense")));
  EXPECT_EQ(RemovePfSense("gw").error().text(), "pfSense \"gw\" not found");
}

TEST_F(Connections, EnsureKeyWritesAPrivateFileOnceUnlessRotated) {
  // Numbers the generated keys, so the file contents tell which call wrote them.
  int generated = 0;
  auto gen = sshOps().generateSSHKey.override([&](const std::string& comment) -> Result<SSHOperations::KeyPair> {
    ++generated;
    EXPECT_THAT(comment, HasSubstr("brisval-gw"));
    return SSHOperations::KeyPair{"PRIVATE " + std::to_string(generated), "ssh-ed25519 AAAA " + comment};
  });
  // Stands in for deriving the public line from an existing private key. Its FROM marker shows
  // that the second call read the file instead of generating.
  auto fromFile = sshOps().authorizedKeyFromFile.override(
      [](const std::string& path, const std::string& comment) -> Result<std::string> {
        return "ssh-ed25519 FROM " + readAll(path) + " " + comment;
      });
  auto first = EnsurePfSenseSSHKey("gw", false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->generated);
  EXPECT_EQ(korvane::testing::modeOf(PfSenseSSHKeyPath("gw")), 0600u);
  auto again = EnsurePfSenseSSHKey("gw", false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->generated);
  EXPECT_THAT(again->publicLine, HasSubstr("FROM PRIVATE 1"));
  auto rotated = EnsurePfSenseSSHKey("gw", true);
  ASSERT_TRUE(rotated);
  // Ends in 2 and not 3 because the middle call generated nothing.
  EXPECT_EQ(readAll(PfSenseSSHKeyPath("gw")), "PRIVATE 2");
}

TEST_F(Connections, ARotatedKeyIsPrivateAndOursWhateverStoodAtItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  auto gen = sshOps().generateSSHKey.override([](const std::string&) -> Result<SSHOperations::KeyPair> {
    return SSHOperations::KeyPair{"NEW PRIVATE KEY", "ssh-ed25519 AAAA"};
  });
  const std::string path = PfSenseSSHKeyPath("gw");
  // Absolute because a relative link target would be resolved from the key's directory and not
  // from the working directory.
  const std::string other = std::filesystem::absolute("someone-elses").string();
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  // The owner is changed before the mode: chown on an executable file clears its set-id bits on
  // Linux, which would turn 06755 into 0755.
  auto plantFile = [&](mode_t mode, uid_t owner) {
    korvane::testing::writeAll(path, "OLD");
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {"a readable key", [&] { plantFile(0644, 0); }},
      {"a set-id key", [&] { plantFile(06755, 0); }},
      {"another account's key", [&] { plantFile(0600, kNobody); }},
      {"a link to another account's file", [&] {
         korvane::testing::writeAll(other, "THEIRS");
         ASSERT_EQ(::chown(other.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
         std::filesystem::create_symlink(other, path);
       }},
  };
  for (const auto& c : cases) {
    // Clears the previous case's result, since a symlink cannot be created over an existing file.
    // On a link, remove deletes the link and leaves its target.
    std::filesystem::remove(path);
    c.plant();
    auto rotated = EnsurePfSenseSSHKey("gw", true);
    ASSERT_TRUE(rotated) << c.name << ": " << rotated.error().text();
    struct stat st {};
    // lstat does not follow links, so a link left at the path would fail the regular-file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // The mask 07777 keeps the set-id and sticky bits, so a leftover 06000 would show up as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
    EXPECT_EQ(readAll(path), "NEW PRIVATE KEY") << c.name;
  }
  // The file behind the link must keep its text, owner and mode, which shows that rotation
  // replaced the link and did not write through it.
  struct stat theirs {};
  ASSERT_EQ(::stat(other.c_str(), &theirs), 0);
  EXPECT_EQ(readAll(other), "THEIRS");
  EXPECT_EQ(theirs.st_uid, kNobody);
  EXPECT_EQ(theirs.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace korvane::pfsense
