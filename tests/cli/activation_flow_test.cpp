/*
 * Runs RunActivationFlow in the test process and checks the returned result, the requests the
 * server double received and the text of conf.ini. The fixture starts a new double for each test
 * and teaches it the code AB12. Two wrappers around the platform environment, installed with
 * ScopedEnv, act at the rename that puts a new conf.ini in place: one copies the text about to
 * appear, the other makes a chosen rename fail. The checks count on two such renames for a first
 * pairing, the credentials first and the approval mode second.
 */
#include "cli/activation_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/approval.h"
#include "agent/ops/certlist.h"
#include "cli/cli_fixture.h"
#include "config/ini.h"
#include "platform/env.h"
#include "support/fault_env.h"
#include "support/mirvo/mirvo_double.h"

namespace korvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korvane::testing::FaultEnv;
using korvane::testing::FaultOp;
using korvane::testing::MirvoDouble;

// The keys of the configuration file, "section.key", in file order.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  auto doc = config::IniDocument::parse(text);
  // Text that does not parse gives the same empty list as an empty file.
  if (!doc) return keys;
  for (const auto& s : doc->sections())
    for (const auto& k : s.keys) keys.push_back(s.name.empty() ? k.name : s.name + "." + k.name);
  return keys;
}

// Records the configuration file as each rewrite is about to replace it.
class ConfWrites : public FaultEnv {
 public:
  std::vector<std::string> snapshots;
  Status rename(const std::string& from, const std::string& to) override {
    // The source file holds the complete new text at this point and is gone after the rename, so
    // it is read first. A snapshot is taken even if the rename then fails.
    if (to.ends_with("conf.ini"))
      if (auto text = readFile(from, 1 << 20)) snapshots.push_back(*text);
    return FaultEnv::rename(from, to);
  }
};

class ActivationFlowTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    auto started = MirvoDouble::start();
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    server_->acceptCode("AB12", {"kid-1", "secret-1", 42});
  }

  std::string mirvo(const std::string& key) {
    return config::GetThirdConfig("mirvo", key).value_or("?");
  }
  std::string setting(const std::string& key) { return config::GetConfig("", key).value_or("?"); }

  std::unique_ptr<MirvoDouble> server_;
};

TEST_F(ActivationFlowTest, StoresTrimmedAddressAndCredentialsInWritingOrder) {
  ConfWrites writes;
  // Declared after writes, so the environment is put back before writes is destroyed.
  platform::ScopedEnv scoped(writes);
  // The address has blanks, slashes and a line break to lose, the host name blanks. The code holds
  // a zero width space and a blank and is lower case; the server must get AB12.
  auto r = RunActivationFlow(" " + server_->url() + "// \n", "ab\xe2\x80\x8b 12", " web-1 ", "9.9");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->KeyId, "kid-1");
  EXPECT_EQ(r->KeySecret, "secret-1");
  EXPECT_EQ(r->HostId, 42);

  // The pairing lands in one rewrite; the approval mode follows.
  ASSERT_EQ(writes.snapshots.size(), 2u);
  EXPECT_THAT(keysOf(writes.snapshots[0]), ElementsAre("is_init", "hostname", "third.mirvo.api_url",
                                                       "third.mirvo.key_id", "third.mirvo.key_secret"));
  // approval_mode is written last but belongs to the keys without a section, so it stands before
  // third.mirvo.
  EXPECT_THAT(keysOf(writes.snapshots[1]),
              ElementsAre("is_init", "hostname", "approval_mode", "third.mirvo.api_url",
                          "third.mirvo.key_id", "third.mirvo.key_secret"));
  EXPECT_EQ(mirvo("api_url"), server_->url());
  EXPECT_EQ(setting("is_init"), "1");
  EXPECT_EQ(setting("hostname"), "web-1");
  EXPECT_EQ(setting("approval_mode"), "auto");

  auto calls = server_->requests(korvane::testing::kActivatePath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].body, HasSubstr("\"code\":\"AB12\""));
  EXPECT_THAT(calls[0].body, HasSubstr("\"hostname\":\"web-1\""));
  EXPECT_THAT(calls[0].body, HasSubstr("\"agentVersion\":\"9.9\""));
}

TEST_F(ActivationFlowTest, RefusedCodeStoresNothing) {
  std::string before = confText();
  auto r = RunActivationFlow(server_->url(), "WRONG", "", "1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("activation failed: invalid or used pairing code"));
  EXPECT_EQ(confText(), before);
}

TEST_F(ActivationFlowTest, PlainHttpToAnotherHostIsRefusedBeforeAnyCall) {
  std::string before = confText();
  // The address comes from a block reserved for documentation. The message quotes it without the
  // final slash, so the refusal comes after trimming.
  auto r = RunActivationFlow("http://192.0.2.1:8080/", "AB12", "", "1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("refusing server address \"http://192.0.2.1:8080\""));
  EXPECT_EQ(confText(), before);
}

TEST_F(ActivationFlowTest, MissingAddressOrCodeFailsWithoutACall) {
  // Trimming leaves nothing of these: the address is a slash between blanks, the code is blanks, a
  // zero width space and a byte order mark.
  for (auto [url, code] : std::vector<std::pair<std::string, std::string>>{
           {" / ", "AB12"}, {server_->url(), " \xe2\x80\x8b\xef\xbb\xbf "}, {"", ""}}) {
    auto r = RunActivationFlow(url, code, "", "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "URL and pairing code are required");
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ActivationFlowTest, EmptyHostnameStoresTheDefaultName) {
  ASSERT_TRUE(RunActivationFlow(server_->url(), "AB12", " \t", "1"));
  EXPECT_EQ(setting("hostname"), DefaultHostname());
}

struct PartialCase {
  const char* name;
  int failingWrite;  // conf.ini rewrites that succeed first
  std::string error;
  std::vector<std::string> stored;
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialStoreTest : public ActivationFlowTest,
                         public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialStoreTest, KeepsWhatWasStoredBeforeTheFailureAndNothingAfter) {
  FaultEnv faults;
  // afterCalls lets that many matching renames through and times fails just one: 0 hits the
  // pairing's rewrite, 1 the approval mode's.
  faults.arm(FaultOp::Rename, {.error = EIO, .afterCalls = GetParam().failingWrite, .times = 1,
                               .pathContains = "conf.ini"});
  {
    platform::ScopedEnv scoped(faults);
    auto r = RunActivationFlow(server_->url(), "AB12", "web-1", "1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(GetParam().error));
  }
  EXPECT_EQ(keysOf(confText()), GetParam().stored);
}

// The address, the keys and the host name share one rewrite, so its failure stores none of them.
// When the second rewrite fails, the pairing stays and only approval_mode is missing.
INSTANTIATE_TEST_SUITE_P(
    Writes, PartialStoreTest,
    ::testing::Values(
        PartialCase{"PairingWriteFails", 0, "Failed to save api_url: ", {}},
        PartialCase{"ApprovalModeWriteFails", 1, "Failed to save approval mode: ",
                    {"is_init", "hostname", "third.mirvo.api_url", "third.mirvo.key_id",
                     "third.mirvo.key_secret"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Pairing again with another server: whenever the process is cut off, the
// file on disk holds one server's address with that same server's key.
TEST_F(ActivationFlowTest, RepairingNeverMixesTwoServersCredentials) {
  std::ofstream(path(config::kConfigFile))
      << "is_init = 1\n[third.mirvo]\napi_url = https://a.example\nkey_id = kid-a\n"
         "key_secret = secret-a\n";
  ConfWrites writes;
  {
    platform::ScopedEnv scoped(writes);
    ASSERT_TRUE(RunActivationFlow(server_->url(), "AB12", "", "1"));
  }
  using Creds = std::vector<std::string>;
  const Creds serverA = {"https://a.example", "kid-a", "secret-a"};
  const Creds serverB = {server_->url(), "kid-1", "secret-1"};
  // Without a snapshot the loop below would pass without checking anything.
  ASSERT_FALSE(writes.snapshots.empty());
  for (const auto& text : writes.snapshots) {
    auto doc = config::IniDocument::parse(text);
    ASSERT_TRUE(doc);
    Creds got;
    for (const char* key : {"api_url", "key_id", "key_secret"})
      got.push_back(doc->get("third.mirvo", key).value_or("?"));
    // All three values are compared together: the new address with kid-a would match neither
    // server.
    EXPECT_TRUE(got == serverA || got == serverB) << text;
  }
  EXPECT_EQ(mirvo("key_id"), "kid-1");
}

struct ModeCase {
  const char* name;
  std::string before;  // configuration text before pairing
  std::string want;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ApprovalAtPairingTest : public ActivationFlowTest,
                              public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ApprovalAtPairingTest, ChoosesOrKeepsTheMode) {
  std::ofstream(path(config::kConfigFile)) << GetParam().before;
  ASSERT_TRUE(RunActivationFlow(server_->url(), "AB12", "", "1"));
  EXPECT_EQ(setting("approval_mode"), GetParam().want);
  EXPECT_EQ(mirvo("key_id"), "kid-1");
}

// A known mode is kept. Otherwise a stored key_id marks a host paired before, which becomes local
// rather than being switched to auto; a host without one becomes auto. The unknown word bogus
// counts as no mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, ApprovalAtPairingTest,
    ::testing::Values(
        ModeCase{"FirstPairing", "", "auto"},
        ModeCase{"UnknownModeFirstPairing", "approval_mode = bogus\n", "auto"},
        ModeCase{"RepairingWithoutMode", "[third.mirvo]\nkey_id = old\n", "local"},
        ModeCase{"RepairingKeepsAuto", "approval_mode = auto\n[third.mirvo]\nkey_id = old\n",
                 "auto"},
        ModeCase{"LocalKept", "approval_mode = local\n", "local"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ActivationFlowTest, ReturnsTheReloadCommandOffer) {
  // The flow must hand on the three values of this offer unchanged: the command, the binary found
  // and the changed flag.
  auto offer = agent::certListOps().maybeAutoSetReloadCommandFunc.override([] {
    return agent::ReloadOffer{"/opt/nginx/nginx -s reload", "/opt/nginx/nginx", true};
  });
  auto r = RunActivationFlow(server_->url(), "AB12", "", "1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NewCmd, "/opt/nginx/nginx -s reload");
  EXPECT_EQ(r->NginxFound, "/opt/nginx/nginx");
  EXPECT_TRUE(r->Changed);
}

TEST_F(ActivationFlowTest, ConfigurationFileStaysPrivate) {
  ASSERT_TRUE(RunActivationFlow(server_->url(), "AB12", "", "1"));
  struct stat st {};
  ASSERT_EQ(::stat(path(config::kConfigFile).c_str(), &st), 0);
  // The mask leaves only the permission bits. The file holds the key secret, so nobody but the
  // owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::cli
